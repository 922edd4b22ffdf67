/*
 * Turns a header value such as Content-Disposition into a lower-cased type and a map of
 * parameters. parseMediaType checks the part before the first semicolon, then calls consumeParam
 * repeatedly, each call handing back the rest that the next one starts from. Names holding a '*'
 * are set aside during that loop and merged only after it, so their pieces may come in a different
 * order than their numbers. The scanning helpers return views into the caller's buffer, and a
 * consumer that can't read its input hands that input back unchanged.
 */
#include "sub/media_type.h"

#include <optional>
#include <string>

#include "common/text.h"
#include "common/utf8.h"

namespace corvane::sub {
namespace {

using common::fail;

// Works on decoded runes, not bytes, so white space outside ASCII is removed too. The result still
// points into the same buffer, which the pointer comparison in consumeParam needs.
std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    common::Rune r = common::decodeRune(s);
    if (!common::isSpace(r.value) || r.value == common::kReplacementChar) break;
    s.remove_prefix(r.width);
  }
  return s;
}

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Controls, the space, DEL and bytes from 0x80 up end a token. The characters * ' and % are
  // allowed, so extended names and unquoted extended values pass as plain tokens.
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// The leading token and the rest.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && isTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string. On a malformed quoted string the value is
// empty and the rest is v itself.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
  if (v.empty()) return {};
  if (v[0] != '"') {
    auto [token, rest] = consumeToken(v);
    return {std::string(token), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // A backslash escapes only special characters; before anything else it
    // is taken literally, as browsers send Windows paths unescaped.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[i + 1];
      ++i;
      continue;
    }
    // A line break inside the quotes makes the whole string malformed; what was gathered so far is
    // dropped.
    if (c == '\r' || c == '\n') return {std::string(), v};
    out += c;
  }
  return {std::string(), v};
}

struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

// "; name=value" at the start of v, or an empty name when there is none.
Param consumeParam(std::string_view v) {
  // Each failure below returns the original v, not the partly consumed rest, because
  // parseMediaType looks at it to recognise a lone trailing semicolon.
  std::string_view rest = trimLeftSpace(v);
  if (!rest.starts_with(';')) return {{}, {}, v};
  rest = trimLeftSpace(rest.substr(1));
  auto [token, afterToken] = consumeToken(rest);
  std::string name = common::toLower(token);
  if (name.empty()) return {{}, {}, v};
  rest = trimLeftSpace(afterToken);
  if (!rest.starts_with('=')) return {{}, {}, v};
  rest = trimLeftSpace(rest.substr(1));
  auto [value, afterValue] = consumeValue(rest);
  // An empty value alone is no failure: a="" moves the rest past the quotes and is kept, while
  // a=;b=1 leaves the rest where it was and is refused.
  if (value.empty() && afterValue.data() == rest.data() && afterValue.size() == rest.size()) return {{}, {}, v};
  return {std::move(name), std::move(value), afterValue};
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that isHex accepts; anything else gives a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<std::string> percentUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" at the end fails the
    // whole string.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-value; only UTF-8 and US-ASCII are read.
std::optional<std::string> decodeExtended(std::string_view v) {
  // utf-8'en'a%20b gives "a b": the language between the quotes is ignored, and a third quote
  // would belong to the value.
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = common::toLower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentUnescape(v.substr(q2 + 1));
}

// A lone token such as "attachment" passes, as Content-Disposition has no subtype; "text/" and
// "text /html" fail.
[[nodiscard]] common::Status checkType(std::string_view s) {
  auto [type, rest] = consumeToken(s);
  if (type.empty()) return fail("mime: no media type");
  if (rest.empty()) return common::ok();
  if (!rest.starts_with('/')) return fail("mime: expected slash after first token");
  auto [subtype, after] = consumeToken(rest.substr(1));
  if (subtype.empty()) return fail("mime: expected token after slash");
  if (!after.empty()) return fail("mime: unexpected content after media subtype");
  return common::ok();
}

}  // namespace

common::Result<MediaType> parseMediaType(std::string_view value) {
  // Without a semicolon, find gives npos, base is the whole value and the parameter loop has
  // nothing to read.
  const std::string_view base = value.substr(0, value.find(';'));
  MediaType out;
  out.type = std::string(common::trimSpace(common::toLower(base)));
  if (auto st = checkType(out.type); !st) return std::unexpected(st.error());

  // Parameters whose name holds a '*', by the name before it.
  std::map<std::string, std::map<std::string, std::string>> extended;
  std::string_view v = value.substr(base.size());
  while (!v.empty()) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    Param p = consumeParam(v);
    if (p.name.empty()) {
      if (common::trimSpace(p.rest) == ";") break;  // a trailing semicolon
      return fail("mime: invalid media parameter");
    }
    auto* target = &out.params;
    if (std::size_t star = p.name.find('*'); star != std::string::npos) {
      target = &extended[p.name.substr(0, star)];
    }
    // Duplicates are looked for within one map, so filename and filename* may stand side by side,
    // while filename* given twice fails.
    if (target->contains(p.name)) return fail("mime: duplicate parameter name");
    (*target)[p.name] = std::move(p.value);
    v = p.rest;
  }

  for (const auto& [name, pieces] : extended) {
    // The single form name* wins over numbered pieces. If it can't be decoded, a plain parameter
    // of that name stays as it was.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      if (auto decoded = decodeExtended(single->second)) out.params[name] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool any = false;
    // Counting stops at the first missing number, so *0 and *2 without *1 yield only piece 0. For
    // example, filename*0*=utf-8''a%20 and filename*1=b.txt join to "a b.txt".
    for (int n = 0;; ++n) {
      const std::string plain = name + "*" + std::to_string(n);
      if (auto it = pieces.find(plain); it != pieces.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(plain + "*");
      if (it == pieces.end()) break;
      any = true;
      // Only piece 0 carries the charset and language; later starred pieces are bare percent
      // escapes. A piece that fails to decode adds nothing, and the count goes on.
      if (n == 0) {
        if (auto decoded = decodeExtended(it->second)) joined += *decoded;
      } else if (auto decoded = percentUnescape(it->second)) {
        joined += *decoded;
      }
    }
    if (any) out.params[name] = std::move(joined);
  }
  return out;
}

}  // namespace corvane::sub
