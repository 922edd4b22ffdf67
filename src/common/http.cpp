#include "common/http.h"

#include "common/text.h"
#include "common/url.h"

namespace corvane::common::http {

Request Proxied::get(std::string url, Duration left) const {
  Request r;
  r.url = std::move(url);
  r.proxy = proxy;
  r.connectTimeout = timeout;
  r.timeout = left < timeout ? left : timeout;
  return r;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Header{std::move(name), std::move(value)});
}

std::string Headers::get(std::string_view name) const {
  for (const Header& h : fields_) {
    if (equalFoldAscii(h.name, name)) return h.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const Header& h : fields_) {
    if (equalFoldAscii(h.name, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : fields_) {
    if (equalFoldAscii(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::string displayUrl(std::string_view raw) {
  auto url = parseUrl(raw);
  if (!url || url->host.empty()) return {};
  return url->scheme + "://" + url->host;
}

Result<std::string> wireUrl(std::string_view raw) {
  auto url = parseUrl(raw);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail("unsupported protocol scheme " + quote(url->scheme), std::string(kRequestError));
  }
  if (url->host.empty()) return fail("no Host in request URL", std::string(kRequestError));

  // The host part stays as written; only what follows it is encoded. The
  // parser accepted the text, so "://" is there.
  std::size_t start = raw.find("://");
  if (start == std::string_view::npos) return fail("no Host in request URL", std::string(kRequestError));
  start += 3;
  std::size_t rest = raw.find_first_of("/?#", start);
  if (rest == std::string_view::npos) rest = raw.size();
  std::size_t end = raw.find('#', rest);
  if (end == std::string_view::npos) end = raw.size();

  std::string out(raw.substr(0, rest));
  out += escapeBytes(raw.substr(rest, end - rest),
                     [](unsigned char c) { return c != ' ' && c < 0x80; });
  return out;
}

}  // namespace corvane::common::http
