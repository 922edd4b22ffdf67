#include "common/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "common/hex.h"
#include "common/utf8.h"

namespace corvane::common {

namespace {

// ASCII bytes written as they are inside a string: everything from 0x20 up
// except the quote, the backslash and the HTML-sensitive < > &.
constexpr std::array<bool, 128> kSafe = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Whether all eight bytes are kSafe: the common run of plain ASCII is
// passed over a word at a time.
[[gnu::always_inline]] inline bool allSafe(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  if (v & kHighs) return false;
  // Set when some byte is below n (every byte is below 0x80 here).
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  const auto has = [&](std::uint64_t x, unsigned char b) { return below(x ^ (kOnes * b), 1); };
  return !(below(v, 0x20) | has(v, '"') | has(v, '\\') | has(v, '<') | has(v, '>') | has(v, '&'));
}

// Whether every byte of s is kSafe, a word at a time; the last word
// overlaps the one before it, and a text shorter than a word is padded
// with a safe byte.
bool allSafe(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t word;
  if (n < 8) {
    word = 0x6161616161616161ULL;
    if (n > 0) std::memcpy(&word, p, n);
    return allSafe(word);
  }
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&word, p + i, 8);
    if (!allSafe(word)) return false;
  }
  std::memcpy(&word, p + n - 8, 8);
  return allSafe(word);
}

// Writes s quoted at out, which has room for 6 * s.size() + 2 bytes (every
// input byte becomes at most six); returns the end.
char* writeQuoted(char* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '"';
  if (allSafe(s)) {
    // Nearly every text: nothing to escape.
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    out += s.size();
    *out++ = '"';
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] {
    std::memcpy(out, s.data() + start, i - start);
    out += i - start;
  };
  auto put = [&](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (!allSafe(word)) break;
      i += 8;
    }
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\b': put("\\b"); break;
        case '\f': put("\\f"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default:
          // Control characters and < > & as \u00XX: the high byte is always zero.
          put("\\u00");
          *out++ = kHex[c >> 4];
          *out++ = kHex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    // A byte from 0x80 up starts a valid rune of two or more bytes, or is
    // invalid (width 1).
    const Rune r = decodeRune(s, i);
    if (r.width == 1) {
      flush();
      put("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush();
      put(r.value == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  flush();
  *out++ = '"';
  return out;
}

void appendQuoted(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  const std::size_t room = old + 6 * s.size() + 2;
  // Grown by doubling: the writers append thousands of strings to one text.
  if (room > out.capacity()) out.reserve(std::max(room, 2 * out.capacity()));
  out.resize_and_overwrite(
      room, [&](char* buf, std::size_t) { return static_cast<std::size_t>(writeQuoted(buf + old, s) - buf); });
}

template <class I>
void appendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Go's encoding/json form of a finite float64 (the ES6 number-to-string
// rule): shortest round-trip digits; plain notation for 1e-6 <= |x| < 1e21,
// otherwise exponent form with a two-digit negative exponent shortened
// ("1e-7", but "1e-10" and "1e+21").
void appendDouble(std::string& out, double d) {
  if (d == 0) {
    if (std::signbit(d))
      out.append("-0", 2);
    else
      out.push_back('0');
    return;
  }
  const double a = std::fabs(d);
  // Whole values well below 2^53 are their own shortest digits.
  if (a < 1e15 && d == std::trunc(d)) {
    appendInt(out, static_cast<std::int64_t>(d));
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (a < 1e-6 || a >= 1e21) {
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.data(), n - 2);
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // sci is [-]D[.DDD]e(+|-)XX: collect the digits and the exponent.
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  char digits[20];
  std::size_t nd = 0;
  while (pos < sci.size() && sci[pos] != 'e') {
    if (sci[pos] != '.') digits[nd++] = sci[pos];
    ++pos;
  }
  int exp = 0;
  std::from_chars(sci.data() + pos + 1 + (sci[pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // The value is 0.DIGITS * 10^(exp+1); point = digits before the decimal point.
  const int point = exp + 1;
  if (point <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<std::size_t>(point));
  }
}

// Writes a free value; objects are std::maps, so their keys come sorted by
// bytes. canonical: values that cannot be encoded (NaN, infinities, binary)
// become null instead of failing. False on a value with no JSON form.
bool writeFree(JsonWriter& w, const json& v, bool canonical) {
  switch (v.type()) {
    case json::value_t::null: w.null(); return true;
    case json::value_t::boolean: w.boolean(v.get_ref<const json::boolean_t&>()); return true;
    case json::value_t::number_integer: w.integer(v.get_ref<const json::number_integer_t&>()); return true;
    case json::value_t::number_unsigned: w.uinteger(v.get_ref<const json::number_unsigned_t&>()); return true;
    case json::value_t::number_float: {
      const double d = v.get_ref<const json::number_float_t&>();
      if (canonical && !std::isfinite(d))
        w.null();
      else
        w.number(d);
      return true;
    }
    case json::value_t::string: w.string(v.get_ref<const json::string_t&>()); return true;
    case json::value_t::array:
      w.beginArray();
      for (const auto& e : v.get_ref<const json::array_t&>()) {
        if (!writeFree(w, e, canonical)) return false;
      }
      w.endArray();
      return true;
    case json::value_t::object:
      w.beginObject();
      for (const auto& [k, e] : v.get_ref<const json::object_t&>()) {
        w.key(k);
        if (!writeFree(w, e, canonical)) return false;
      }
      w.endObject();
      return true;
    case json::value_t::binary:
    case json::value_t::discarded:
      // Never produced by parsing.
      w.null();
      return canonical;
  }
  return false;
}

}  // namespace

// ---- JsonWriter ---------------------------------------------------------

JsonWriter::JsonWriter(bool indent) : indent_(indent) {
  out_.reserve(256);
  stack_.reserve(16);
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

void JsonWriter::beforeValue() {
  if (stack_.empty()) {
    if (!out_.empty() && !error_) error_ = Error("json: more than one top-level value");
    return;
  }
  Level& top = stack_.back();
  if (top.array) {
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    if (indent_) newline();
    return;
  }
  if (!afterKey_) {
    if (!error_) error_ = Error("json: object value without a key");
    return;
  }
  afterKey_ = false;
}

void JsonWriter::key(std::string_view k) {
  if (stack_.empty() || stack_.back().array || afterKey_) {
    if (!error_) error_ = Error("json: key outside an object");
    return;
  }
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_) newline();
  appendQuoted(out_, k);
  if (indent_)
    out_.append(": ", 2);
  else
    out_.push_back(':');
  afterKey_ = true;
}

void JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({false, true});
}

void JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({true, true});
}

void JsonWriter::endObject() {
  if (stack_.empty() || stack_.back().array || afterKey_) {
    if (!error_) error_ = Error("json: unbalanced end of object");
    return;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline();
  out_.push_back('}');
}

void JsonWriter::endArray() {
  if (stack_.empty() || !stack_.back().array) {
    if (!error_) error_ = Error("json: unbalanced end of array");
    return;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline();
  out_.push_back(']');
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void JsonWriter::boolean(bool b) {
  beforeValue();
  if (b)
    out_.append("true", 4);
  else
    out_.append("false", 5);
}

void JsonWriter::integer(std::int64_t i) {
  beforeValue();
  appendInt(out_, i);
}

void JsonWriter::uinteger(std::uint64_t u) {
  beforeValue();
  appendInt(out_, u);
}

void JsonWriter::number(double d) {
  beforeValue();
  if (!std::isfinite(d)) {
    if (!error_) {
      error_ = Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
    }
    out_.append("null", 4);
    return;
  }
  appendDouble(out_, d);
}

void JsonWriter::null() {
  beforeValue();
  out_.append("null", 4);
}

void JsonWriter::value(const json& v) {
  if (!writeFree(*this, v, false) && !error_) error_ = Error("json: unsupported value type");
}

void JsonWriter::compact(std::string_view text) {
  beforeValue();
  if (!indent_) {
    out_.append(text);
    return;
  }
  // The compact form has no blanks: only brackets, commas and colons outside
  // strings need a line break or a space.
  std::size_t depth = stack_.size();
  auto newline = [&](std::size_t d) {
    out_.push_back('\n');
    out_.append(2 * d, ' ');
  };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    switch (c) {
      case '"': {
        const std::size_t start = i++;
        while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        ++i;
        out_.append(text.substr(start, i - start));
        continue;
      }
      case '{':
      case '[':
        out_.push_back(c);
        if (i + 1 < n && (text[i + 1] == '}' || text[i + 1] == ']')) {
          out_.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        newline(++depth);
        break;
      case '}':
      case ']':
        newline(--depth);
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(',');
        newline(depth);
        break;
      case ':': out_.append(": ", 2); break;
      default: out_.push_back(c);
    }
    ++i;
  }
}

void JsonWriter::flushTo(const std::function<Status(std::string_view)>& sink) {
  if (error_ || out_.empty()) return;
  if (auto st = sink(out_); !st) error_ = std::move(st.error());
  out_.clear();
}

Result<std::string> JsonWriter::result() && {
  if (error_) return fail(std::move(*error_));
  if (!stack_.empty()) return fail("json: unclosed object or array");
  return std::move(out_);
}

// ---- Free functions -------------------------------------------------------

namespace {

// The text held for good: the writer's buffer grew by doubling, and a store
// holds tens of thousands of these.
std::shared_ptr<const std::string> heldText(std::string text) {
  text.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

CompactJson::CompactJson(const json& tree) : text_(heldText(canonicalJson(tree))) {}

CompactJson CompactJson::fromCanonical(std::string text) {
  CompactJson c;
  c.text_ = heldText(std::move(text));
  return c;
}

CompactJson::CompactJson(const SharedJson& tree) {
  if (tree) text_ = heldText(canonicalJson(*tree));
}

std::optional<json> CompactJson::member(std::string_view key) const {
  if (!text_) return std::nullopt;
  const std::string_view s = *text_;
  const std::string quoted = jsonQuote(key);
  // The end of the string that starts at i (on its opening quote).
  auto stringEnd = [&](std::size_t i) {
    ++i;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    return i + 1;
  };
  // The end of the value that starts at i.
  auto valueEnd = [&](std::size_t i) {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = stringEnd(i);
        if (depth == 0) return i;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return i;
        if (--depth == 0) return i + 1;
      } else if (c == ',' && depth == 0) {
        return i;
      }
      ++i;
    }
    return i;
  };
  if (s.empty() || s.front() != '{') return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && s[i] == '"') {
    const std::size_t keyEnd = stringEnd(i);
    const std::size_t start = keyEnd + 1;  // after the colon
    const std::size_t end = valueEnd(start);
    if (s.substr(i, keyEnd - i) == quoted) {
      auto parsed = parseJson(s.substr(start, end - start));
      if (!parsed) return std::nullopt;
      return std::move(*parsed);
    }
    i = end + 1;  // past the comma
  }
  return std::nullopt;
}

SharedJson CompactJson::tree() const {
  if (!text_) return nullptr;
  return std::make_shared<const json>(ownedTree());
}

json CompactJson::ownedTree() const {
  if (!text_) return json::object();
  auto parsed = parseJson(*text_);
  // The text is this writer's own output, which always parses.
  if (!parsed) return json::object();
  return std::move(*parsed);
}

Result<std::string> toJson(const json& v, bool indent) {
  JsonWriter w(indent);
  w.value(v);
  return std::move(w).result();
}

std::string canonicalJson(const json& v) {
  JsonWriter w(false);
  writeFree(w, v, true);
  auto r = std::move(w).result();
  // Cannot fail: every value has a canonical form.
  return r ? std::move(*r) : std::string("null");
}

char* writeJsonQuoted(char* out, std::string_view s) { return writeQuoted(out, s); }

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

Result<std::string> jsonNumber(double d) {
  if (!std::isfinite(d)) {
    return fail(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
  }
  std::string out;
  appendDouble(out, d);
  return out;
}

// ---- Parsing --------------------------------------------------------------

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// What the one pass over a JSON text before parsing finds.
struct Prescan {
  bool invalidUtf8 = false;  // stopped at a byte that is not UTF-8
  bool tooDeep = false;      // nesting deeper than the limit
};

// Checks nesting depth (the tree's users recurse) and turns surrogate
// escapes that form no pair into \ufffd (same length) in mended (a copy of
// s made on the first such escape; own tells).
// Stops at the first invalid UTF-8 byte when stopAtInvalid.
Prescan prescan(std::string_view text, std::string& mended, bool& own, int maxDepth, bool stopAtInvalid) {
  Prescan r;
  std::string_view s = own ? std::string_view(mended) : text;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  int depth = 0;
  std::size_t i = 0;
  while (i < n) {
    // Outside strings.
    const unsigned char c = p[i];
    if (c == '"') {
      // Inside a string: only quotes, backslashes and bytes from 0x80 up
      // need a look.
      ++i;
      for (;;) {
        while (i < n && p[i] != '"' && p[i] != '\\' && p[i] < 0x80) ++i;
        if (i >= n) return r;
        const unsigned char d = p[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\') {
          const int u = escapeAt(s, i);
          if (u >= 0xD800 && u <= 0xDFFF) {
            const int low = escapeAt(s, i + 6);
            if (u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
              i += 12;
              continue;
            }
            if (!own) {
              mended.assign(text);
              own = true;
              s = mended;
              p = reinterpret_cast<const unsigned char*>(s.data());
            }
            mended.replace(i, 6, "\\ufffd");
            i += 6;
            continue;
          }
          i += 2;  // the backslash and the escaped character
          continue;
        }
        const Rune rune = decodeRune(s, i);
        if (rune.width == 1 && stopAtInvalid) {
          r.invalidUtf8 = true;
          return r;
        }
        i += rune.width;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > maxDepth) {
        r.tooDeep = true;
        return r;
      }
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
    } else if (c >= 0x80) {
      const Rune rune = decodeRune(s, i);
      if (rune.width == 1 && stopAtInvalid) {
        r.invalidUtf8 = true;
        return r;
      }
      i += rune.width;
      continue;
    }
    ++i;
  }
  return r;
}

// Builds the tree as nlohmann's own parser does (a later duplicate key
// replaces the earlier value), except that the elements of the arrays a
// receiver takes go to it one by one as each is complete.
class TreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  TreeBuilder(json& root, JsonArrayReceiver* receiver) : root_(root), receiver_(receiver) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(number_integer_t v) {
    // Non-negative integers arrive unsigned, so a signed 0 is "-0": the
    // parser loses its sign, and Go reads it as the float -0.
    if (v == 0) return scalar(-0.0);
    return scalar(v);
  }
  bool number_unsigned(number_unsigned_t v) { return scalar(v); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return scalar(v); }
  // Copied, not moved: the copy is exactly as long as the text, while the
  // parser's buffer has grown to fit the longest string so far.
  bool string(string_t& v) { return scalar(v); }
  bool binary(binary_t& v) { return scalar(std::move(v)); }

  bool start_object(std::size_t /*size*/) {
    stack_.push_back(put(json::value_t::object));
    return true;
  }
  bool end_object() { return end(); }

  bool key(string_t& k) {
    member_ = &(*stack_.back()->get_ptr<json::object_t*>())[k];
    if (stack_.size() == 1 && receiver_) {
      taken_ = receiver_->takes(k);
      if (taken_) takenKey_ = k;
    }
    return true;
  }

  bool start_array(std::size_t /*size*/) {
    if (stack_.size() == 1 && taken_ && stack_.back()->is_object()) {
      *member_ = json::array();
      receiver_->begin(takenKey_);
      batch_ = json::array();
      stack_.push_back(&batch_);
      return true;
    }
    stack_.push_back(put(json::value_t::array));
    return true;
  }
  bool end_array() { return end(); }

  // Throws what the parser reports, as its own tree builder does.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& e) {
    throw e;
  }

 private:
  template <class V>
  json* put(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json* parent = stack_.back();
    if (parent->is_array()) {
      auto& items = *parent->get_ptr<json::array_t*>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = json(std::forward<V>(v));
    return member_;
  }

  template <class V>
  bool scalar(V&& v) {
    put(std::forward<V>(v));
    handOnDone();
    return true;
  }

  bool end() {
    stack_.pop_back();
    handOnDone();
    return true;
  }

  // An element of a taken array that is complete goes to the receiver; the
  // batch never holds more than the one element being built.
  void handOnDone() {
    if (stack_.empty() || stack_.back() != &batch_) return;
    auto& items = *batch_.get_ptr<json::array_t*>();
    receiver_->element(std::move(items.back()));
    items.clear();
  }

  json& root_;
  JsonArrayReceiver* receiver_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  bool taken_ = false;  // the current top-level member's array is taken
  std::string takenKey_;
  json batch_;
};

Result<json> parseJsonWith(std::string_view text, JsonArrayReceiver* receiver, int maxDepth) {
  // Go rejects a byte-order mark; nlohmann would skip it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail("json: invalid character at byte 1 looking for beginning of value");
  }
  // The parser rejects invalid UTF-8 and unpaired surrogate escapes, where
  // Go reads U+FFFD: mend a copy when needed. Valid text (the usual case) is
  // checked in the same pass as the rest; text with an invalid byte is made
  // valid first and scanned again.
  std::string mended;
  bool own = false;
  Prescan scan = prescan(text, mended, own, maxDepth, true);
  if (scan.invalidUtf8) {
    mended = sanitizeUtf8(text);
    own = true;
    scan = prescan(text, mended, own, maxDepth, false);
  }
  if (scan.tooDeep) return fail("json: nesting deeper than " + std::to_string(maxDepth) + " levels");
  const std::string_view src = own ? std::string_view(mended) : text;
  // nlohmann ends the input at a NUL byte and would take what follows as
  // nothing; Go refuses it wherever it stands.
  if (auto nul = src.find('\0'); nul != std::string_view::npos) {
    return fail("json: invalid syntax at byte " + std::to_string(nul + 1));
  }
  try {
    json doc;
    TreeBuilder builder(doc, receiver);
    // Duplicate keys: the later one replaces the earlier, as in Go.
    json::sax_parse(src.begin(), src.end(), &builder);
    return doc;
  } catch (const json::parse_error& e) {
    // No excerpt of the text: it may hold credentials.
    return fail("json: invalid syntax at byte " + std::to_string(e.byte));
  } catch (const json::out_of_range&) {
    return fail("json: number out of range");
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception&) {
    return fail("json: cannot parse document");
  }
}

}  // namespace

Result<json> parseJson(std::string_view text, int maxDepth) { return parseJsonWith(text, nullptr, maxDepth); }

Result<json> parseJson(std::string_view text, JsonArrayReceiver& receiver, int maxDepth) {
  return parseJsonWith(text, &receiver, maxDepth);
}

// ---- Reading records ------------------------------------------------------

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The one wording of a wrong-type read error.
Error cannotUnmarshal(std::string_view what, std::string_view into) {
  return Error("json: cannot unmarshal " + std::string(what) + " into " + std::string(into));
}

std::string numberText(const json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return "NaN";
    std::string s;
    appendDouble(s, d);
    return s;
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return std::to_string(v.get<std::int64_t>());
}

// Integer literals only, within [lo, hi].
[[nodiscard]] Status readInteger(const json& v, std::int64_t& out, std::int64_t lo, std::int64_t hi, const char* into) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const std::int64_t i = v.get_ref<const json::number_integer_t&>();
    if (i < lo || i > hi) return fail("json: number " + numberText(v) + " out of range for " + into);
    out = i;
    return {};
  }
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get_ref<const json::number_unsigned_t&>();
    if (u > static_cast<std::uint64_t>(hi)) return fail("json: number " + numberText(v) + " out of range for " + into);
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_float()) {
    // "-0" is read as the float -0 (see parseJson) but is an integer literal.
    const double d = v.get_ref<const json::number_float_t&>();
    if (d == 0 && std::signbit(d) && lo <= 0 && hi >= 0) {
      out = 0;
      return {};
    }
    // Go names the number when an integer field meets a fraction.
    return fail(cannotUnmarshal("number " + numberText(v), into));
  }
  return fail(cannotUnmarshal(v.type_name(), into));
}

}  // namespace

Error unmarshalError(const json& v, std::string_view into) { return cannotUnmarshal(v.type_name(), into); }

// The path travels in the message ("json: <path>: <what went wrong>") with
// the error of the failed value as the cause, so a step added further up
// finds the path so far and the text without it.
Error atJsonPath(const Error& inner, std::string_view step) {
  constexpr std::string_view kPrefix = "json: ";
  const Error* cause = inner.code() == kJsonPathCode ? inner.cause() : nullptr;
  const Error& failed = cause ? *cause : inner;
  std::string_view what = failed.message();
  if (what.starts_with(kPrefix)) what.remove_prefix(kPrefix.size());
  std::string path(step);
  if (cause) {
    // inner reads "json: <rest>: <what>".
    std::string_view rest = inner.message();
    rest.remove_prefix(kPrefix.size());
    rest.remove_suffix(what.size() + 2);
    if (!rest.starts_with('[')) path += '.';
    path += rest;
  }
  return Error(std::string(kPrefix) + path + ": " + std::string(what), failed, std::string(kJsonPathCode));
}

// nlohmann objects are sorted maps, so the text's key order is gone; among
// several keys that differ from key only in ASCII case, the first in byte
// order is taken.
const json* findKey(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& m = obj.get_ref<const json::object_t&>();
  if (auto it = m.find(key); it != m.end()) return &it->second;
  return findKeyFolded(obj, key);
}

const json* findKeyFolded(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.get_ref<const json::object_t&>()) {
    if (equalFoldAscii(k, key)) return &v;
  }
  return nullptr;
}

Status readValue(const json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(unmarshalError(v, "a string"));
  out = v.get_ref<const json::string_t&>();
  return {};
}

Status readValue(const json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(unmarshalError(v, "a bool"));
  out = v.get_ref<const json::boolean_t&>();
  return {};
}

Status readValue(const json& v, std::int64_t& out) {
  return readInteger(v, out, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                     "an int64");
}

Status readValue(const json& v, int& out) {
  std::int64_t i = out;
  if (auto s = readInteger(v, i, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "an int"); !s) {
    return s;
  }
  out = static_cast<int>(i);
  return {};
}

Status readValue(const json& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return fail(unmarshalError(v, "a float64"));
  out = v.get<double>();
  return {};
}

Status readValue(const json& v, json& out) {
  out = v;
  return {};
}

Status readValue(const json& v, SharedJson& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return fail(unmarshalError(v, "an object"));
  out = std::make_shared<const json>(v);
  return {};
}

Status readValue(const json& v, CompactJson& out) {
  if (v.is_null()) {
    out = nullptr;
    return {};
  }
  if (!v.is_object()) return fail(unmarshalError(v, "an object"));
  out = CompactJson(v);
  return {};
}

Status readValue(json&& v, CompactJson& out) {
  auto st = readValue(static_cast<const json&>(v), out);
  v = nullptr;
  return st;
}

Status readValue(json&& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(unmarshalError(v, "a string"));
  out = std::move(v.get_ref<json::string_t&>());
  return {};
}

Status readValue(json&& v, json& out) {
  out = std::move(v);
  return {};
}

Status readValue(json&& v, SharedJson& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return fail(unmarshalError(v, "an object"));
  out = std::make_shared<const json>(std::move(v));
  return {};
}

bool numberAsDouble(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool numberAsInt(const json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get_ref<const json::number_unsigned_t&>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get_ref<const json::number_integer_t&>();
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get_ref<const json::number_float_t&>();
    // [-2^63, 2^63): converting anything outside (or NaN) is undefined.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace corvane::common
