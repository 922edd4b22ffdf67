#pragma once
// What the platform HTTP clients (libcurl, WinHTTP) share: checking a
// request before anything is sent, reading a response head, and the wording
// of their errors.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http.h"
#include "common/url.h"

namespace corvane::common::http::detail {

// A request that passed the checks every client makes first.
struct Checked {
  std::string wire;    // wireUrl of the request's URL
  Url url;             // the URL as parsed
  std::string prefix;  // "Get \"http://host:port\": ", before every error text
};

// URL, method, header names and values, proxy and time limit; a failure is
// kRequestError (or the URL's own parse error) and nothing is sent.
[[nodiscard]] Result<Checked> checkRequest(const Request& request);

std::string_view trimOws(std::string_view s);

// The status code of an "HTTP/1.1 200 OK" line, 0 when it has none.
int statusOfLine(std::string_view line);

// Adds one line of a response head after the status line: a field, or an
// obsolete folded line continuing the previous value. Blank lines are ignored.
void addHeaderLine(Headers& headers, std::string_view line);

// Whether a client follows this answer: every 3xx that names a Location.
bool followsRedirect(const Request& request, int status, const Headers& headers);

// The errors for a stopped or timed-out exchange; `code` is kBodyError when
// the final head had arrived.
Error canceledError(const Checked& checked, std::string code);
Error timeoutError(const Checked& checked, std::string code);
// The wait for the final response's head ran past headTimeout.
Error headTimeoutError(const Checked& checked);

// A library's failure text with every secret part of the URL (path, query,
// user info) taken out, after the request's prefix; the text is the cause.
Error libraryError(const Checked& checked, const Request& request, std::string text, std::string code);

}  // namespace corvane::common::http::detail
