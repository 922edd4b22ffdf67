// URL parsing and escaping with the rules of Go's net/url, so that links are
// read the way the rest of the ecosystem reads them.
#include "common/url.h"

#include <algorithm>

#include "common/text.h"

namespace corvane::common {
namespace {

// The part of a URL a text belongs to, which decides the bytes that may stand unescaped. Host and
// Zone share one set in shouldEscape and differ only in the escapes that unescape accepts.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that isHex accepts; anything else falls to the last line and gives a
// meaningless number. 'B' gives 'B' - 'A' + 10 = 11.
unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Go's shouldEscape.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  // Brackets and the colon must stay literal in a host, or "[::1]:80" would not survive escaping.
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // These bytes can act as delimiters, so the answer depends on the part. A '/' stays in a
      // Path but is escaped in a PathSegment, where it would otherwise split the segment. Host and
      // Zone reach this switch with '/', '?' or '@' and drop through to the final true.
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  // Whatever was not let through above is escaped, including the space, '%' and bytes from 0x80
  // up.
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  return escapeBytes(
      s, [mode](unsigned char c) { return !shouldEscape(c, mode); }, mode == Mode::QueryComponent);
}

// quote turns unprintable or invalid bytes into visible escapes, so the message stays readable.
Error escapeError(std::string_view s) { return Error("invalid URL escape " + quote(s)); }

// Go's unescape.
[[nodiscard]] Result<std::string> unescape(std::string_view s, Mode mode) {
  // Works in two passes: the first checks the whole text and counts escapes in n, the second
  // decodes. The second pass reads two digits after each '%' without checks and relies on the
  // first having refused bad ones.
  std::size_t n = 0;
  bool hasPlus = false;
  const bool hostLike = mode == Mode::Host || mode == Mode::Zone;
  for (std::size_t i = 0; i < s.size();) {
    // Outside a host only '%' and '+' need a look; in a host, letters,
    // digits, dots and dashes (nearly all of one) need none either.
    if (const char c = s[i]; c != '%' && c != '+') {
      if (!hostLike || isAlnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') {
        ++i;
        continue;
      }
    }
    switch (s[i]) {
      case '%': {
        ++n;
        // Both digits must lie inside the text: for "%4" the size is 2 and i + 2 is 2, so it is
        // refused. substr shortens itself at the end, which makes the error text valid there too.
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
          return std::unexpected(escapeError(s.substr(i, 3)));
        }
        // In a host only non-ASCII bytes may be escaped, except %25 which
        // introduces an IPv6 zone.
        if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
          return std::unexpected(escapeError(s.substr(i, 3)));
        }
        if (mode == Mode::Zone) {
          unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
          // A zone may also escape ASCII bytes that could stand literally, plus the space. "%41"
          // and "%20" pass, but "%2F" decodes to '/', which a host would have to escape, and is
          // refused.
          if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) {
            return std::unexpected(escapeError(s.substr(i, 3)));
          }
        }
        i += 3;
        break;
      }
      case '+':
        // Only in a query does '+' mean a space. Elsewhere it stays a plus and needs no rewriting,
        // so the flag stays false.
        hasPlus = mode == Mode::QueryComponent;
        ++i;
        break;
      default: {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up are let through raw, so a host in unescaped UTF-8 is accepted, while
        // "a b" fails at the space.
        if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
          return std::unexpected(Error("invalid character " + quote(s.substr(i, 1)) + " in host name"));
        }
        ++i;
        break;
      }
    }
  }
  // With no escape and no plus to turn into a space, the text already is the result.
  if (n == 0 && !hasPlus) return std::string(s);
  // An escape shrinks from three bytes to one: "a%20b" has 5 bytes and n = 1, so the result has 3.
  // The size is exact, and the raw pointer below depends on that.
  std::string out(s.size() - 2 * n, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      *o++ = static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // Skips the two digits; the loop's own step then passes the third byte of the escape.
      i += 2;
    } else if (s[i] == '+') {
      *o++ = mode == Mode::QueryComponent ? ' ' : '+';
    } else {
      *o++ = s[i];
    }
  }
  return out;
}

// Go's validEncoded: whether s may be used as written for the mode.
bool validEncoded(std::string_view s, Mode mode) {
  // '%' is accepted here without looking at its digits; both callers run unescape afterwards,
  // which refuses a broken escape. Brackets pass as well, though shouldEscape would escape them in
  // a path.
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would count
    // as control bytes.
    unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// ":" followed by digits, or empty.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" is valid because no digits follow to be tested. The number's size is not checked,
  // so ":99999" passes too.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both views point into the text given to getScheme. An empty scheme means none was found and rest
// is the whole text.
struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

[[nodiscard]] Result<SchemeSplit> getScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" is treated as having none instead of failing.
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Error invalidPort(std::string_view colonPort) { return Error("invalid port " + quote(colonPort) + " after host"); }

[[nodiscard]] Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal (RFC 3986, RFC 6874): "[fe80::1%25en0]:80".
    std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return std::unexpected(Error("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return std::unexpected(invalidPort(colonPort));
    // The zone is searched for only before the closing bracket, since "%25" after it would belong
    // to no address.
    std::size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      // This piece starts with "%25" itself, which decodes to a single '%': "[fe80::1%25en0]:80"
      // is stored as "[fe80::1%en0]:80".
      auto h2 = unescape(host.substr(zone, i - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return std::unexpected(invalidPort(colonPort));
  }
  return unescape(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

[[nodiscard]] Status parseAuthority(std::string_view authority, Url& url) {
  // The last '@' ends the user part, so in "a@b@h" the host is "h" and the user part "a@b". The
  // url is written only after host, name and password have been accepted.
  std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
    UserInfo user;
    std::size_t colon = userinfo.find(':');
    // Without a colon the position is npos and substr yields the whole user part. The split comes
    // before decoding, so an escaped "%3A" stays inside the name.
    auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
    if (!name) return std::unexpected(name.error());
    user.username = std::move(*name);
    if (colon != std::string_view::npos) {
      auto password = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
      if (!password) return std::unexpected(password.error());
      user.password = std::move(*password);
      // Keeps "u:@h", an empty password, apart from "u@h", no password; toString writes the colon
      // only for the first.
      user.hasPassword = true;
    }
    url.user = std::move(user);
  }
  url.host = std::move(*host);
  return ok();
}

[[nodiscard]] Status setPath(Url& url, std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  // rawPath is kept only if escaping the decoded path would not give back what was written.
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the original spelling must be
  // remembered.
  if (escape(url.path, Mode::Path) == p) {
    url.rawPath.clear();
  } else {
    url.rawPath = std::string(p);
  }
  return ok();
}

[[nodiscard]] Status setFragment(Url& url, std::string_view f) {
  auto frag = unescape(f, Mode::Fragment);
  if (!frag) return std::unexpected(frag.error());
  url.fragment = std::move(*frag);
  // The same rule as for rawPath: an empty rawFragment means the default escaping already
  // reproduces the text.
  if (escape(url.fragment, Mode::Fragment) == f) {
    url.rawFragment.clear();
  } else {
    url.rawFragment = std::string(f);
  }
  return ok();
}

// Go's parse (not via a request).
[[nodiscard]] Result<Url> parseWithoutFragment(std::string_view raw) {
  if (hasControlByte(raw)) return fail("net/url: invalid control character in URL");
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = getScheme(raw);
  if (!split) return std::unexpected(split.error());
  url.scheme = asciiLower(split->scheme);
  std::string_view rest = split->rest;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.opaque = std::string(rest);
      return url;
    }
    // "cache_object:foo/bar" must not read as a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  bool tripleSlash = rest.starts_with("///");
  if ((!url.scheme.empty() || !tripleSlash) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, url); !st) return std::unexpected(st.error());
  }
  if (auto st = setPath(url, rest); !st) return std::unexpected(st.error());
  return url;
}

// The raw URL stays out of the message: links carry credentials.
Error parseError(const Error& cause) { return Error("parse URL: " + cause.message(), cause); }

}  // namespace

// Returns views into hostPort, which must outlive them. "[::1]:80" gives "::1" and "80". For
// "[::1]" the last colon is followed by "1]", which is no port, so only the brackets come off. An
// IPv6 address must arrive in brackets, or its last group may be taken for a port.
std::pair<std::string_view, std::string_view> splitUrlHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // The size check keeps front() and back() away from an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

Result<Url> parseUrl(std::string_view raw) {
  std::size_t hash = raw.find('#');
  std::string_view beforeFragment = raw.substr(0, hash);
  auto url = parseWithoutFragment(beforeFragment);
  if (!url) return std::unexpected(parseError(url.error()));
  // An empty fragment, as in "a#", is dropped, so toString will not write the '#' again.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  if (auto st = setFragment(*url, raw.substr(hash + 1)); !st) return std::unexpected(parseError(st.error()));
  return url;
}

std::string Url::hostname() const { return std::string(splitUrlHostPort(host).first); }

std::string Url::port() const { return std::string(splitUrlHostPort(host).second); }

std::string Url::escapedPath() const {
  // The stored spelling is used only while it still decodes to path. If path was changed after
  // parsing, rawPath no longer matches and the path is escaped afresh.
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  // shouldEscape would escape '*' in a path, so the special URL "*" needs this exception.
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    auto f = unescape(rawFragment, Mode::Fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  // A non-empty opaque part replaces user, host and path altogether; only query and fragment are
  // still added.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += escape(user->username, Mode::UserPassword);
        if (user->hasPassword) {
          out += ':';
          out += escape(user->password, Mode::UserPassword);
        }
        out += '@';
      }
      if (!host.empty()) out += escape(host, Mode::Host);
    }
    std::string p = escapedPath();
    // Without this slash a relative path would run into the host: "h" and "a" would read as the
    // host "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // "./" keeps a first segment with a colon from reading as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }

// Differs from queryUnescape in leaving '+' as it is; only percent escapes are decoded.
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }

std::string queryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

std::string pathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }

std::string hostEscape(std::string_view host) { return escape(host, Mode::Host); }

// A bad pair is skipped and parsing goes on, while the first error is kept. "a=1&b;c&d=%zz&e"
// gives ("a", "1") and ("e", "") with the semicolon's error, so callers can use the good pairs and
// still see that something failed.
Query parseQuery(std::string_view rawQuery) {
  Query q;
  auto keep = [&q](Error e) {
    if (!q.error) q.error = std::move(e);
  };
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Tested before decoding, so an escaped "%3B" in a value is accepted.
    if (pair.find(';') != std::string_view::npos) {
      keep(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Without '=' the whole pair is the key and the value is empty. Only the first '=' splits, so
    // "a=b=c" has the value "b=c".
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key) {
      keep(key.error());
      continue;
    }
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      keep(value.error());
      continue;
    }
    q.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

// The first pair with the key wins. A missing key and an empty value both give ""; has() tells
// them apart.
std::string Query::get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

bool Query::has(std::string_view key) const {
  return std::any_of(pairs.begin(), pairs.end(), [key](const auto& p) { return p.first == key; });
}

// Keeps the values in query order, repeats included; the list is empty if the key is missing.
std::vector<std::string> Query::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs) {
    if (k == key) out.push_back(v);
  }
  return out;
}

}  // namespace corvane::common
