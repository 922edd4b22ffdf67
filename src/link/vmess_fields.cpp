#include "link/vmess_fields.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/text.h"
#include "common/utf8.h"

namespace corvane::link {

namespace {

// The nesting limit of common::parseJson.
constexpr int kMaxDepth = 512;

std::string* fieldFor(VMessFields& f, std::string_view key) {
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

// One pass over valid UTF-8 JSON text, with the grammar and number rules of
// the tree parser behind common::parseJson.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(VMessFields& fields) {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    if (!object(&fields, 1)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A string after its opening quote. text is the decoded string: a view of
  // the input when it holds no escape, else of buf.
  bool string(std::string& buf, std::string_view& text) {
    const char* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ == end_ || *p_ != '\\') {
      if (p_ == end_ || *p_ != '"') return false;
      text = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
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
  bool number(std::string* out) {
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
      const std::string token(start, p_);
      value = std::strtod(token.c_str(), nullptr);
      if (!std::isfinite(value)) return false;
    }
    if (out) *out = plainNumber(value);
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A value at p_ (not space); out, when given, gets its text.
  bool value(std::string* out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        ++p_;
        std::string_view text;
        if (!string(scratch_, text)) return false;
        if (out) out->assign(common::trimSpace(text));
        return true;
      }
      case '{':
        if (depth + 1 > kMaxDepth) return false;
        ++p_;
        if (!object(nullptr, depth + 1)) return false;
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
    if (out) out->clear();
    return true;
  }

  // After "{"; fields is where the keys of the top level go.
  bool object(VMessFields* fields, int depth) {
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      std::string_view key;
      if (!string(keyBuf_, key)) return false;
      std::string* target = fields ? fieldFor(*fields, key) : nullptr;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      if (!value(target, depth)) return false;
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
  std::string keyBuf_;
  std::string scratch_;
};

}  // namespace

std::optional<VMessFields> readVMessFields(std::string_view payload) {
  // A byte-order mark is refused, as common::parseJson does.
  if (payload.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::string mended;
  if (!common::validUtf8(payload)) {
    mended = common::sanitizeUtf8(payload);
    payload = mended;
  }
  VMessFields fields;
  PayloadReader reader(payload);
  if (!reader.document(fields)) return std::nullopt;
  return fields;
}

}  // namespace corvane::link
