#pragma once
// URLs with Go net/url semantics for what the program uses. Not libcurl's
// URL API: the rules differ.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/hex.h"

namespace corvane::common {

struct UserInfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool hasPassword = false;
};

struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;
  std::optional<UserInfo> user;
  std::string host;     // host or host:port, brackets kept for IPv6
  std::string path;     // decoded
  std::string rawPath;  // set only when the escaped form differs from the default encoding of path
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;  // decoded
  std::string rawFragment;

  // Host without port and brackets (url.URL.Hostname).
  std::string hostname() const;
  // Port without colon, "" when absent (url.URL.Port).
  std::string port() const;
  // url.URL.String.
  std::string toString() const;
  std::string escapedPath() const;
  std::string escapedFragment() const;
};

// url.Parse: control characters are errors; scheme lower-cased; user info up
// to the last '@', split at the first ':'.
[[nodiscard]] Result<Url> parseUrl(std::string_view raw);

// A host or host:port text as url.URL.Hostname and url.URL.Port split it:
// the host without brackets, and the port without its colon ("" when absent).
std::pair<std::string_view, std::string_view> splitUrlHostPort(std::string_view hostPort);

// url.QueryUnescape ('+' is a space) and url.PathUnescape.
[[nodiscard]] Result<std::string> queryUnescape(std::string_view s);
[[nodiscard]] Result<std::string> pathUnescape(std::string_view s);
// url.QueryEscape and url.PathEscape.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);
// The host (or host:port) as url.URL.String writes it: what parseUrl would
// decode is escaped, so the written URL reads back as the same host.
std::string hostEscape(std::string_view host);

// Query parameters in the order written (url.ParseQuery keeps the order of
// values per key; this keeps the order of all pairs). Pairs that fail to
// decode are skipped; the first such error is returned beside the pairs.
struct Query {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<Error> error;
  // First value for the key (url.Values.Get), "" when absent.
  std::string get(std::string_view key) const;
  bool has(std::string_view key) const;
  std::vector<std::string> all(std::string_view key) const;
};
Query parseQuery(std::string_view rawQuery);

// Percent-encodes every byte for which keep(byte) is false, upper-case hex;
// with spaceAsPlus a space becomes '+'.
template <class Keep>
std::string escapeBytes(std::string_view s, Keep keep, bool spaceAsPlus = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      appendHexUpper(out, s.substr(i, 1));
    }
  }
  return out;
}

}  // namespace corvane::common
