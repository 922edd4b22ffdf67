#include "common/http.h"

#include <algorithm>

#include "common/http_detail.h"
#include "common/proxy_env.h"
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

void Headers::add(std::string name, std::string value) { fields_.push_back(Header{std::move(name), std::move(value)}); }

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
  out += escapeBytes(raw.substr(rest, end - rest), [](unsigned char c) { return c != ' ' && c < 0x80; });
  return out;
}

namespace detail {
namespace {

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool validToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Header values may hold tabs and visible bytes, never CR, LF or NUL.
bool validHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "Get", "Post": the request kind as Go's url.Error writes it.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method.front()) + asciiLower(method.substr(1));
}

// Replaces every occurrence of a secret part of the URL in a library text.
void redact(std::string& text, std::string_view secret) {
  if (secret.size() < 3) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    at += 3;
  }
}

Error phaseError(const Checked& checked, std::string_view message, std::string_view causeCode, std::string code) {
  Error cause{std::string(message), std::string(causeCode)};
  return Error(checked.prefix + cause.message(), cause, std::move(code));
}

}  // namespace

Result<Checked> checkRequest(const Request& request) {
  auto wire = wireUrl(request.url);
  if (!wire) return std::unexpected(wire.error());
  auto url = parseUrl(request.url);  // parses: wireUrl checked it
  Checked checked{*std::move(wire), *std::move(url), {}};
  checked.prefix = opName(request.method) + " \"" + checked.url.scheme + "://" + checked.url.host + "\": ";
  auto requestError = [&](std::string what) { return fail(checked.prefix + what, std::string(kRequestError)); };

  if (!validToken(request.method)) return requestError("invalid method " + quote(request.method));
  for (const Header& h : request.headers.list()) {
    if (!validToken(h.name)) return requestError("invalid header field name " + quote(h.name));
    if (!validHeaderValue(h.value)) return requestError("invalid header field value for " + quote(h.name));
  }
  if (!validHeaderValue(request.userAgent)) return requestError("invalid header field value for \"User-Agent\"");
  if (!request.proxy.empty()) {
    auto proxy = parseUrl(request.proxy);
    if (!proxy) return std::unexpected(proxy.error());
    if (!supportedProxyScheme(proxy->scheme) || proxy->host.empty()) {
      return requestError("unsupported proxy " + quote(proxy->scheme + "://" + proxy->host));
    }
  }
  if (request.timeout <= Duration::zero()) return requestError("no time limit");
  return checked;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int statusOfLine(std::string_view line) {
  std::size_t sp = line.find(' ');
  int status = 0;
  if (sp != std::string_view::npos) {
    for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      status = status * 10 + (line[i] - '0');
    }
  }
  return status;
}

void addHeaderLine(Headers& headers, std::string_view line) {
  std::string_view trimmed = trimOws(line);
  if (trimmed.empty()) return;
  auto& fields = headers.list();
  if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
    // An obsolete folded line continues the previous value.
    fields.back().value += ' ';
    fields.back().value += trimmed;
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.add(std::string(trimOws(line.substr(0, colon))), std::string(trimOws(line.substr(colon + 1))));
}

bool followsRedirect(const Request& request, int status, const Headers& headers) {
  if (!request.followRedirects) return false;
  if (status < 300 || status > 399) return false;
  return !headers.get("Location").empty();
}

Error canceledError(const Checked& checked, std::string code) {
  return phaseError(checked, "request canceled", kCanceledError, std::move(code));
}

Error timeoutError(const Checked& checked, std::string code) {
  return phaseError(checked, "request timed out", kTimeoutError, std::move(code));
}

Error headTimeoutError(const Checked& checked) {
  return phaseError(checked, "timeout awaiting response headers", kTimeoutError, "");
}

Error libraryError(const Checked& checked, const Request& request, std::string text, std::string code) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Library texts name hosts, not paths; this keeps a token out even if a
  // future version starts quoting whole URLs.
  redact(text, request.url);
  redact(text, checked.wire);
  redact(text, checked.url.rawQuery);
  if (checked.url.user) {
    redact(text, checked.url.user->username);
    redact(text, checked.url.user->password);
  }
  // The transport's own text is the cause, as Go's url.Error wraps it.
  Error cause(text);
  return Error(checked.prefix + text, cause, std::move(code));
}

}  // namespace detail

}  // namespace corvane::common::http
