#include "link/vmess_fields.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "common/utf8.h"

namespace corvane::link {

namespace {

// The nesting limit of common::parseJson.
constexpr int kMaxDepth = 512;

std::string_view* fieldFor(VMessFields& f, std::string_view key) {
  switch (key.size()) {
    case 2:
      if (key == "ps") return &f.ps;
      if (key == "id") return &f.id;
      if (key == "fp") return &f.fp;
      break;
    case 3:
      if (key == "add") return &f.add;
      if (key == "aid") return &f.aid;
      if (key == "scy") return &f.scy;
      if (key == "net") return &f.net;
      if (key == "tls") return &f.tls;
      if (key == "sni") return &f.sni;
      break;
    case 4:
      if (key == "port") return &f.port;
      if (key == "type") return &f.type;
      if (key == "host") return &f.host;
      if (key == "path") return &f.path;
      if (key == "alpn") return &f.alpn;
      break;
    case 13:
      if (key == "allowInsecure") return &f.allowInsecure;
      break;
    case 16:
      if (key == "skip-cert-verify") return &f.skipCertVerify;
      break;
    default: break;
  }
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number's text as the vmess reader shows it: the value as a double in
// plain decimal, as the tree path gave it.
std::string plainNumber(double d) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: whole doubles below print as integers
  if (d == std::trunc(d) && std::fabs(d) < kExact && !(d == 0 && std::signbit(d))) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  return common::formatFloatPlain(d);
}

// One pass over JSON text, with the grammar and number rules of the tree
// parser behind common::parseJson, which reads invalid UTF-8 as U+FFFD
// first. Only the texts of fields need that: outside strings a non-ASCII
// byte is an error either way, and no key with one names a field.
class PayloadReader {
 public:
  PayloadReader(std::string_view text, VMessFields& fields)
      : p_(text.data()), end_(text.data() + text.size()), fields_(&fields) {}

  bool document() {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    if (!fieldsObject()) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  const char* skipSpace(const char* p) const {
    while (p < end_ && space(*p)) ++p;
    return p;
  }
  void skipSpace() { p_ = skipSpace(p_); }

  // Whether the payload at p starts with text (here a key and its closing
  // quote).
  template <std::size_t N>
  bool at(const char* p, const char (&text)[N]) const {
    return static_cast<std::size_t>(end_ - p) >= N - 1 && std::memcmp(p, text, N - 1) == 0;
  }

  // A field's key written plainly at p, after its opening quote: where its
  // closing quote ends, with target set; nullptr for any other key, which
  // the general path reads.
  [[gnu::always_inline]] const char* fieldKey(const char* p, std::string_view*& target) const {
    VMessFields& f = *fields_;
    auto found = [&](std::string_view& field, std::size_t size) {
      target = &field;
      return p + size;
    };
    if (p == end_) return nullptr;
    switch (*p) {
      case 'a':
        if (at(p, "add\"")) return found(f.add, 4);
        if (at(p, "aid\"")) return found(f.aid, 4);
        if (at(p, "alpn\"")) return found(f.alpn, 5);
        if (at(p, "allowInsecure\"")) return found(f.allowInsecure, 14);
        break;
      case 'f':
        if (at(p, "fp\"")) return found(f.fp, 3);
        break;
      case 'h':
        if (at(p, "host\"")) return found(f.host, 5);
        break;
      case 'i':
        if (at(p, "id\"")) return found(f.id, 3);
        break;
      case 'n':
        if (at(p, "net\"")) return found(f.net, 4);
        break;
      case 'p':
        if (at(p, "ps\"")) return found(f.ps, 3);
        if (at(p, "port\"")) return found(f.port, 5);
        if (at(p, "path\"")) return found(f.path, 5);
        break;
      case 's':
        if (at(p, "scy\"")) return found(f.scy, 4);
        if (at(p, "sni\"")) return found(f.sni, 4);
        if (at(p, "skip-cert-verify\"")) return found(f.skipCertVerify, 17);
        break;
      case 't':
        if (at(p, "tls\"")) return found(f.tls, 4);
        if (at(p, "type\"")) return found(f.type, 5);
        break;
      default: break;
    }
    return nullptr;
  }

  // The top-level object after its "{", whose keys are the fields: object
  // with the usual key and string value read from a local position, which
  // the compiler keeps in a register.
  bool fieldsObject() {
    const char* p = skipSpace(p_);
    if (p < end_ && *p == '}') {
      p_ = p + 1;
      return true;
    }
    bool nonAscii = false;
    bool escaped = false;
    for (;;) {
      if (p == end_ || *p != '"') return false;
      const char* start = ++p;
      std::string_view* target = nullptr;
      if (const char* after = fieldKey(p, target)) {
        p = after;
      } else {
        p = plainEnd(p);
        std::string_view key;
        if (p < end_ && *p == '"') {
          key = std::string_view(start, static_cast<std::size_t>(p - start));
          ++p;
        } else {
          p_ = p;
          if (!unusualString(start, keyBuf_, key, nonAscii, escaped)) return false;
          p = p_;
        }
        target = fieldFor(*fields_, key);
      }
      p = skipSpace(p);
      if (p == end_ || *p != ':') return false;
      p = skipSpace(p + 1);
      if (p < end_ && *p == '"') {
        start = ++p;
        p = plainEnd(p);
        if (p < end_ && *p == '"') {
          if (target) *target = fieldText(std::string_view(start, static_cast<std::size_t>(p - start)), false, false);
          ++p;
        } else {
          p_ = p;
          std::string_view text;
          if (!unusualString(start, scratch_, text, nonAscii, escaped)) return false;
          if (target) *target = fieldText(text, nonAscii, escaped);
          p = p_;
        }
      } else {
        p_ = p;
        if (!value(target, 1)) return false;
        p = p_;
      }
      p = skipSpace(p);
      if (p == end_) return false;
      if (*p == '}') {
        p_ = p + 1;
        return true;
      }
      if (*p != ',') return false;
      p = skipSpace(p + 1);
    }
  }

  // Whether the eight bytes at p hold one that ends the plain part of a
  // string: a quote, a backslash, a control byte or a byte of a non-ASCII
  // character. A false mark only ever follows a true one.
  static std::uint64_t stopsInWord(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto zeroBytes = [](std::uint64_t w) { return (w - kOnes) & ~w; };
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return (((w - 0x20 * kOnes) & ~w) | w | zeroBytes(w ^ ('"' * kOnes)) | zeroBytes(w ^ ('\\' * kOnes))) & kHigh;
  }

  static bool plainByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  }

  // Where the plain part of a string from p ends.
  [[gnu::always_inline]] const char* plainEnd(const char* p) const {
    // Eight bytes at a time: the lowest marked byte is a true stop.
    if constexpr (std::endian::native == std::endian::little) {
      while (end_ - p >= 8) {
        if (const std::uint64_t stops = stopsInWord(p); stops != 0) return p + std::countr_zero(stops) / 8;
        p += 8;
      }
    }
    while (p < end_ && plainByte(*p)) ++p;
    return p;
  }

  // A string after its opening quote. text is the decoded string: a view of
  // the input when it holds no escape, else (escaped) of buf. nonAscii tells
  // whether it may hold bytes of non-ASCII characters (valid or not).
  [[gnu::always_inline]] bool string(std::string& buf, std::string_view& text, bool& nonAscii, bool& escaped) {
    const char* start = p_;
    const char* p = plainEnd(start);
    nonAscii = false;
    escaped = false;
    // Nearly every string ends at its plain part.
    if (p < end_ && *p == '"') {
      text = std::string_view(start, static_cast<std::size_t>(p - start));
      p_ = p + 1;
      return true;
    }
    p_ = p;
    return unusualString(start, buf, text, nonAscii, escaped);
  }

  // The rest of string, from its first byte that is not plain.
  [[gnu::noinline]] bool unusualString(const char* start, std::string& buf, std::string_view& text, bool& nonAscii,
                                       bool& escaped) {
    nonAscii = false;
    escaped = false;
    // Non-ASCII bytes are taken as they are; the caller mends a text that
    // needs it.
    while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80) {
      nonAscii = true;
      ++p_;
      while (p_ < end_ && (plainByte(*p_) || static_cast<unsigned char>(*p_) >= 0x80)) ++p_;
    }
    if (p_ == end_ || *p_ != '\\') {
      if (p_ == end_ || *p_ != '"') return false;
      text = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    escaped = true;
    buf.assign(start, p_);
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        ++p_;
        text = buf;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (static_cast<unsigned char>(c) >= 0x80) nonAscii = true;
        buf.push_back(c);
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': buf.push_back('"'); break;
        case '\\': buf.push_back('\\'); break;
        case '/': buf.push_back('/'); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          int cp = hex4(p_);
          if (cp < 0) return false;
          p_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A surrogate that forms no pair reads as U+FFFD.
            const int low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? hex4(p_ + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p_ += 6;
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          common::appendRune(buf, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  int hex4(const char* at) const {
    if (end_ - at < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexValue(at[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // An integer that fits 64 bits is kept as one and shown through its
  // double; a larger one or a fraction is read as a double, which must be
  // finite.
  bool number(std::string_view* out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    // An integer of up to 15 digits is exact as a double and shows as
    // written: the grammar allows no leading zero. "-0" shows as the
    // double -0.
    if (integer && p_ - start - negative <= 15 && token != "-0") {
      if (out) *out = token;
      return true;
    }
    double value = 0;
    bool have = false;
    if (integer) {
      if (negative) {
        std::int64_t i = 0;
        if (std::from_chars(start, p_, i).ec == std::errc()) {
          // "-0" reads as the double -0.
          value = i == 0 ? -0.0 : static_cast<double>(i);
          have = true;
        }
      } else {
        std::uint64_t u = 0;
        if (std::from_chars(start, p_, u).ec == std::errc()) {
          value = static_cast<double>(u);
          have = true;
        }
      }
    }
    if (!have) {
      const std::string text(token);
      value = std::strtod(text.c_str(), nullptr);
      if (!std::isfinite(value)) return false;
    }
    if (out) *out = fields_->keep(plainNumber(value));
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A text as the field shows it: trimmed, invalid UTF-8 read as U+FFFD,
  // kept with the fields unless it is a view of the payload.
  [[gnu::always_inline]] std::string_view fieldText(std::string_view text, bool nonAscii, bool escaped) {
    // Most texts are plain ASCII that starts and ends with a printable
    // character.
    auto printable = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
    if (!nonAscii && !escaped && !text.empty() && printable(text.front()) && printable(text.back())) return text;
    return unusualFieldText(text, nonAscii, escaped);
  }

  [[gnu::noinline]] std::string_view unusualFieldText(std::string_view text, bool nonAscii, bool escaped) {
    if (nonAscii && !common::validUtf8(text)) {
      std::string mended = common::sanitizeUtf8(text);
      return fields_->keep(std::string(common::trimSpace(mended)));
    }
    text = common::trimSpace(text);
    return escaped ? fields_->keep(std::string(text)) : text;
  }

  // A string value after its opening quote; out, when given, gets its text.
  [[gnu::always_inline]] bool stringValue(std::string_view* out) {
    std::string_view text;
    bool nonAscii = false;
    bool escaped = false;
    if (!string(scratch_, text, nonAscii, escaped)) return false;
    if (out) *out = fieldText(text, nonAscii, escaped);
    return true;
  }

  // A value at p_ (not space); out, when given, gets its text.
  bool value(std::string_view* out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': ++p_; return stringValue(out);
      case '{':
        if (depth + 1 > kMaxDepth) return false;
        ++p_;
        if (!object(depth + 1)) return false;
        break;
      case '[':
        if (depth + 1 > kMaxDepth) return false;
        ++p_;
        if (!array(depth + 1)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (*p_ != '-' && !digit(*p_)) return false;
        return number(out);
    }
    if (out) *out = {};
    return true;
  }

  // After "{" of an object inside the top level one.
  bool object(int depth) {
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      std::string_view key;
      bool nonAscii = false;
      bool escaped = false;
      if (!string(keyBuf_, key, nonAscii, escaped)) return false;
      std::string_view* target = nullptr;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      // Strings, nearly every value, are read inline.
      if (p_ < end_ && *p_ == '"') {
        ++p_;
        if (!stringValue(target)) return false;
      } else if (!value(target, depth)) {
        return false;
      }
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
  }

  // After "[".
  bool array(int depth) {
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(nullptr, depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
  }

  const char* p_;
  const char* end_;
  VMessFields* fields_;
  std::string keyBuf_;
  std::string scratch_;
};

}  // namespace

std::optional<VMessFields> readVMessFields(std::string_view payload) {
  // A byte-order mark is refused, as common::parseJson does.
  if (payload.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::optional<VMessFields> fields(std::in_place);
  PayloadReader reader(payload, *fields);
  if (!reader.document()) return std::nullopt;
  return fields;
}

}  // namespace corvane::link
