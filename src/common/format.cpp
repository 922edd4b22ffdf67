// A port of the parts of Go's fmt.Sprintf that messages use, so that a
// message text behaves exactly as it did in Go: flags "#0+- ", width and
// precision (also "*"), explicit argument indexes ("%[2]s"), and the verbs
// v s q x X d b o O c U t e E f F g G T w %.
//
// Not carried over: %x/%X/%b of floats and %#v of floats (fall back to the
// plain forms or a bad-verb note). A float argument is formatted as a
// float64 even when the caller passed a float.

#include "common/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "common/text.h"
#include "common/utf8.h"

namespace corvane::common {

namespace {

constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr int kMaxNumber = 1000000;  // Go's tooLarge limit for widths, precisions and indexes

struct Flags {
  bool sharp = false, zero = false, plus = false, minus = false, space = false;
  bool sharpV = false, plusV = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

std::string typeName(const FmtArg& a) {
  switch (a.value().index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "uint";
    case 3: return "float64";
    case 4: return "bool";
    default: return "error";
  }
}

class Printer {
 public:
  explicit Printer(bool wrapErrs) : wrapErrs_(wrapErrs) {}

  void doPrintf(std::string_view f, std::span<const FmtArg> a);
  std::string& out() { return buf_; }
  const Error* wrapped() const { return wrapped_; }

 private:
  // Padding and plain output.
  void writePadding(int n);
  void pad(std::string_view s);

  void printArg(const FmtArg& arg, char32_t verb);
  void badVerb(const FmtArg& arg, char32_t verb);
  void fmtString(std::string_view s, char32_t verb, const FmtArg& arg);
  void fmtInteger(std::uint64_t v, bool isSigned, char32_t verb, const FmtArg& arg);
  void fmtFloat(double v, char32_t verb, const FmtArg& arg);
  void fmtBool(bool v, char32_t verb, const FmtArg& arg);

  void fmtS(std::string_view s);
  void fmtSx(std::string_view s, const char* digits);
  void fmtQ(std::string_view s);
  void fmtIntegerBase(std::uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void fmtC(std::uint64_t c);
  void fmtQc(std::uint64_t c);
  void fmtUnicode(std::uint64_t u);
  void fmtFloatVerb(double v, char verb, int prec);

  std::string buf_;
  Flags f_;
  bool wrapErrs_;
  bool erroring_ = false;
  const Error* wrapped_ = nullptr;
};

void Printer::writePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  const int width = f_.wid - static_cast<int>(runeCount(s));
  if (!f_.minus) {
    writePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    writePadding(width);
  }
}

std::string_view truncateString(std::string_view s, const Flags& f) {
  if (!f.precPresent) return s;
  int n = f.prec;
  for (std::size_t i = 0; i < s.size();) {
    if (--n < 0) return s.substr(0, i);
    i += decodeRune(s, i).width;
  }
  return s;
}

void Printer::fmtS(std::string_view s) { pad(truncateString(s, f_)); }

void Printer::fmtSx(std::string_view s, const char* digits) {
  std::size_t length = s.size();
  if (f_.precPresent && static_cast<std::size_t>(f_.prec) < length) length = static_cast<std::size_t>(f_.prec);
  if (length == 0) {
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  std::size_t width = 2 * length;
  if (f_.space) {
    if (f_.sharp) width *= 2;
    width += length - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  const bool padLeft = f_.widPresent && static_cast<std::size_t>(f_.wid) > width;
  if (padLeft && !f_.minus) writePadding(f_.wid - static_cast<int>(width));
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (padLeft && f_.minus) writePadding(f_.wid - static_cast<int>(width));
}

// strconv.QuoteToASCII from Quote's output: every raw rune left by quote()
// is a valid, printable non-ASCII rune.
std::string asciiOnly(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 0; i < quoted.size();) {
    const Rune r = decodeRune(quoted, i);
    if (r.value < 0x80) {
      out.push_back(quoted[i]);
    } else {
      const char* fmt = r.value < 0x10000 ? "\\u" : "\\U";
      const int digits = r.value < 0x10000 ? 4 : 8;
      out += fmt;
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerDigits[(r.value >> shift) & 0xF]);
    }
    i += r.width;
  }
  return out;
}

bool canBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    i += r.width;
    if (r.width > 1) {
      if (r.value == 0xFEFF) return false;
      continue;
    }
    if (r.value == kReplacementChar) return false;
    if ((r.value < ' ' && r.value != '\t') || r.value == '`' || r.value == 0x7F) return false;
  }
  return true;
}

void Printer::fmtQ(std::string_view s) {
  s = truncateString(s, f_);
  if (f_.sharp && canBackquote(s)) {
    pad("`" + std::string(s) + "`");
    return;
  }
  pad(f_.plus ? asciiOnly(quote(s)) : quote(s));
}

// strconv.QuoteRune, by way of quote(): only the quote characters differ.
std::string quoteRune(char32_t r) {
  if (r == '"') return "'\"'";
  if (r == '\'') return "'\\''";
  std::string q = quote(fromRunes(std::u32string_view(&r, 1)));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

void Printer::fmtC(std::uint64_t c) {
  std::string s;
  appendRune(s, c > 0x10FFFF ? kReplacementChar : static_cast<char32_t>(c));
  pad(s);
}

void Printer::fmtQc(std::uint64_t c) {
  const std::string q = quoteRune(c > 0x10FFFF ? kReplacementChar : static_cast<char32_t>(c));
  pad(f_.plus ? asciiOnly(q) : q);
}

void Printer::fmtUnicode(std::uint64_t u) {
  int prec = 4;
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  std::string hex;
  for (std::uint64_t v = u;; v >>= 4) {
    hex.insert(hex.begin(), kUpperDigits[v & 0xF]);
    if (v < 16) break;
  }
  std::string s = "U+";
  if (static_cast<int>(hex.size()) < prec) s.append(static_cast<std::size_t>(prec) - hex.size(), '0');
  s += hex;
  if (f_.sharp && u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF)) {
    const std::string ch = fromRunes(std::u32string(1, static_cast<char32_t>(u)));
    // Go only adds the character when it is printable: quote() keeps those
    // raw, apart from the two it escapes.
    if (ch == "\"" || ch == "\\" || quote(ch) == "\"" + ch + "\"") s += " '" + ch + "'";
  }
  const bool oldZero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = oldZero;
}

void Printer::fmtIntegerBase(std::uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
  const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      const bool oldZero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && f_.widPresent) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string num;  // built right to left
  do {
    num.push_back(digits[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(num.size()) < prec) num.push_back('0');
  if (f_.sharp) {
    if (base == 2) {
      num += "b0";
    } else if (base == 8) {
      if (num.back() != '0') num.push_back('0');
    } else if (base == 16) {
      num.push_back(digits[16]);
      num.push_back('0');
    }
  }
  if (verb == 'O') num += "o0";
  if (negative) {
    num.push_back('-');
  } else if (f_.plus) {
    num.push_back('+');
  } else if (f_.space) {
    num.push_back(' ');
  }
  std::string s(num.rbegin(), num.rend());
  // Zero padding was done above as precision, or is overridden by it.
  const bool oldZero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = oldZero;
}

// strconv.FormatFloat(v, verb, prec, 64) for verb e E f g G; prec -1 is the
// shortest form that reads back the same.
std::string goFloat(double v, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const char lower = static_cast<char>(verb | 0x20);
  const bool upper = verb != lower;
  std::string s;
  if (prec >= 0) {
    const auto fmt = lower == 'e'   ? std::chars_format::scientific
                     : lower == 'f' ? std::chars_format::fixed
                                    : std::chars_format::general;
    // Room for 309 integer digits, the sign, point, exponent and prec digits.
    s.resize(static_cast<std::size_t>(prec) + 330);
    const auto res = std::to_chars(s.data(), s.data() + s.size(), v, fmt, prec);
    s.resize(static_cast<std::size_t>(res.ptr - s.data()));
  } else if (lower == 'f') {
    s = formatFloatPlain(v);
  } else {
    // Shortest digits, then Go's choice: %e when the exponent is < -4 or
    // >= 6 for %g (and always for %e), else the plain form.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    if (lower == 'e' || exp < -4 || exp >= 6) {
      s = std::string(sci);
    } else {
      s = formatFloatPlain(v);
    }
  }
  if (upper) {
    for (char& c : s) {
      if (c == 'e') c = 'E';
    }
  }
  return s;
}

void Printer::fmtFloatVerb(double v, char verb, int prec) {
  if (f_.precPresent) prec = f_.prec;
  std::string num = goFloat(v, verb, prec);
  if (num[0] == '-' || num[0] == '+') {
    // keep the sign
  } else {
    num.insert(num.begin(), '+');
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN don't look like numbers, so no zero padding.
    const bool oldZero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = oldZero;
    return;
  }
  // The sharp flag forces a decimal point and keeps trailing zeros.
  if (f_.sharp) {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasDecimalPoint = false, sawNonzeroDigit = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        hasDecimalPoint = true;
      } else if (c == 'e' || c == 'E') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') sawNonzeroDigit = true;
        if (sawNonzeroDigit) --digits;
      }
    }
    if (!hasDecimalPoint) {
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    for (; digits > 0; --digits) num.push_back('0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      writePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

void Printer::badVerb(const FmtArg& arg, char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  appendRune(buf_, verb);
  buf_ += '(';
  buf_ += typeName(arg);
  buf_ += '=';
  printArg(arg, 'v');
  buf_ += ')';
  erroring_ = false;
}

void Printer::fmtString(std::string_view s, char32_t verb, const FmtArg& arg) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      break;
    case 's': fmtS(s); break;
    case 'x': fmtSx(s, kLowerDigits); break;
    case 'X': fmtSx(s, kUpperDigits); break;
    case 'q': fmtQ(s); break;
    default: badVerb(arg, verb);
  }
}

void Printer::fmtInteger(std::uint64_t v, bool isSigned, char32_t verb, const FmtArg& arg) {
  switch (verb) {
    case 'v':
      if (f_.sharpV && !isSigned) {
        const bool sharp = f_.sharp;
        f_.sharp = true;
        fmtIntegerBase(v, 16, false, 'v', kLowerDigits);
        f_.sharp = sharp;
      } else {
        fmtIntegerBase(v, 10, isSigned, verb, kLowerDigits);
      }
      break;
    case 'd': fmtIntegerBase(v, 10, isSigned, verb, kLowerDigits); break;
    case 'b': fmtIntegerBase(v, 2, isSigned, verb, kLowerDigits); break;
    case 'o':
    case 'O': fmtIntegerBase(v, 8, isSigned, verb, kLowerDigits); break;
    case 'x': fmtIntegerBase(v, 16, isSigned, verb, kLowerDigits); break;
    case 'X': fmtIntegerBase(v, 16, isSigned, verb, kUpperDigits); break;
    case 'c': fmtC(v); break;
    case 'q': fmtQc(v); break;
    case 'U': fmtUnicode(v); break;
    default: badVerb(arg, verb);
  }
}

void Printer::fmtFloat(double v, char32_t verb, const FmtArg& arg) {
  switch (verb) {
    case 'v': fmtFloatVerb(v, 'g', -1); break;
    case 'g':
    case 'G': fmtFloatVerb(v, static_cast<char>(verb), -1); break;
    case 'f':
    case 'e':
    case 'E': fmtFloatVerb(v, static_cast<char>(verb), 6); break;
    case 'F': fmtFloatVerb(v, 'f', 6); break;
    default: badVerb(arg, verb);
  }
}

void Printer::fmtBool(bool v, char32_t verb, const FmtArg& arg) {
  if (verb == 't' || verb == 'v') {
    pad(v ? "true" : "false");
  } else {
    badVerb(arg, verb);
  }
}

void Printer::printArg(const FmtArg& arg, char32_t verb) {
  if (verb == 'T') {
    fmtS(typeName(arg));
    return;
  }
  const auto& v = arg.value();
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    fmtString(*s, verb, arg);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    fmtInteger(static_cast<std::uint64_t>(*i), true, verb, arg);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    fmtInteger(*u, false, verb, arg);
  } else if (const auto* d = std::get_if<double>(&v)) {
    fmtFloat(*d, verb, arg);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    fmtBool(*b, verb, arg);
  } else {
    const Error* e = std::get<const Error*>(v);
    if (verb == 'w') {
      // Go wraps the first error given to %w; later ones print like %v.
      if (!wrapped_) wrapped_ = e;
      verb = 'v';
    }
    if (!erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
      fmtString(e->message(), verb, arg);
    } else if (erroring_) {
      fmtS(e->message());
    } else {
      badVerb(arg, verb);
    }
  }
}

// Go's parsenum: a run of digits starting at i.
bool parseNum(std::string_view f, std::size_t& i, int& num) {
  num = 0;
  bool isNum = false;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    if (num > kMaxNumber) {
      i = f.size();  // overflow: most likely a crazy long number
      num = 0;
      return false;
    }
    num = num * 10 + (f[i] - '0');
    isNum = true;
    ++i;
  }
  return isNum;
}

// Go's intFromArg: a width or precision given by "*".
bool intFromArg(std::span<const FmtArg> a, std::size_t& argNum, int& num) {
  num = 0;
  if (argNum >= a.size()) return false;
  const auto& v = a[argNum++].value();
  bool isInt = false;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (*i >= -kMaxNumber && *i <= kMaxNumber) {
      num = static_cast<int>(*i);
      isInt = true;
    }
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u <= static_cast<std::uint64_t>(kMaxNumber)) {
      num = static_cast<int>(*u);
      isInt = true;
    }
  }
  return isInt;
}

void Printer::doPrintf(std::string_view f, std::span<const FmtArg> a) {
  const std::size_t end = f.size();
  std::size_t argNum = 0;
  bool afterIndex = false;
  bool reordered = false;
  bool goodArgNum = true;

  // Go's argNumber: an explicit "[n]" index at f[i], one-based.
  auto argNumber = [&](std::size_t& i) -> bool {
    if (i >= end || f[i] != '[') return false;
    reordered = true;
    std::size_t close = f.find(']', i + 1);
    if (f.size() - i < 3 || close == std::string_view::npos) {
      ++i;
      goodArgNum = false;
      return false;
    }
    std::size_t j = i + 1;
    int index = 0;
    const bool ok = parseNum(f.substr(0, close), j, index) && j == close;
    i = close + 1;
    if (ok && index >= 1 && static_cast<std::size_t>(index - 1) < a.size()) {
      argNum = static_cast<std::size_t>(index - 1);
      return true;
    }
    goodArgNum = false;
    return ok;
  };

  for (std::size_t i = 0; i < end;) {
    goodArgNum = true;
    const std::size_t lasti = i;
    while (i < end && f[i] != '%') ++i;
    if (i > lasti) buf_.append(f.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    for (; i < end; ++i) {
      const char c = f[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    afterIndex = argNumber(i);

    if (i < end && f[i] == '*') {
      ++i;
      f_.widPresent = intFromArg(a, argNum, f_.wid);
      if (!f_.widPresent) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      f_.widPresent = parseNum(f, i, f_.wid);
      if (afterIndex && f_.widPresent) goodArgNum = false;  // "%[3]2d"
    }

    if (i + 1 < end && f[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum = false;  // "%[3].2d"
      afterIndex = argNumber(i);
      if (i < end && f[i] == '*') {
        ++i;
        f_.precPresent = intFromArg(a, argNum, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        f_.precPresent = parseNum(f, i, f_.prec);
        if (!f_.precPresent) {
          f_.prec = 0;
          f_.precPresent = true;
        }
      }
    }

    if (!afterIndex) afterIndex = argNumber(i);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    const Rune r = decodeRune(f, i);
    const char32_t verb = r.value;
    i += r.width;

    if (verb == '%') {
      buf_ += '%';  // takes no argument and ignores width and precision
    } else if (!goodArgNum) {
      buf_ += "%!";
      appendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (argNum >= a.size()) {
      buf_ += "%!";
      appendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else if (verb == 'w') {
      const FmtArg& arg = a[argNum++];
      if (!std::holds_alternative<const Error*>(arg.value())) {
        badVerb(arg, verb);
      } else {
        // Outside errorf Go would print a bad-verb note; the message is
        // more useful and callers can't tell the difference otherwise.
        printArg(arg, wrapErrs_ ? 'w' : 'v');
      }
    } else {
      if (verb == 'v') {
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      printArg(a[argNum++], verb);
    }
  }

  // Out-of-order arguments make unused ones hard to tell, so Go only
  // reports extra arguments for formats without indexes.
  if (!reordered && argNum < a.size()) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (std::size_t k = argNum; k < a.size(); ++k) {
      if (k > argNum) buf_ += ", ";
      buf_ += typeName(a[k]);
      buf_ += '=';
      printArg(a[k], 'v');
    }
    buf_ += ')';
  }
}

}  // namespace

std::string formatArgs(std::string_view f, std::span<const FmtArg> args) {
  Printer p(false);
  p.doPrintf(f, args);
  return std::move(p.out());
}

Error errorArgs(std::string_view f, std::span<const FmtArg> args) {
  Printer p(true);
  p.doPrintf(f, args);
  if (const Error* cause = p.wrapped()) return Error(std::move(p.out()), *cause);
  return Error(std::move(p.out()));
}

}  // namespace corvane::common
