#pragma once
// What the hosts carry into the page: the runtime script that defines the
// bridge object (injected before the page's own scripts), and a small
// stand-in page served while no page is built in.

#include <functional>
#include <string_view>

#include "shell/shell.h"

namespace corvane::shell {

std::string_view runtimeScript();

// The stand-in page's files ("index.html", "page.js"), nullptr for others.
const Asset* placeholderAsset(std::string_view path);

// The content type of a page file by its extension.
std::string_view contentTypeFor(std::string_view path);

// Answers a request of the page to its own origin: the page's files by
// path (decoded once; "/" is index.html; HTML carries the
// Content-Security-Policy), else the fallback, else 404.
Response servePage(const std::function<const Asset*(std::string_view)>& assets, const RequestHandler& fallback,
                   const Request& req);

// The Content-Security-Policy of the page: its own files only, no inline
// scripts, no plug-ins, no framing.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

}  // namespace corvane::shell
