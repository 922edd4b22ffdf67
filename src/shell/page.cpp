/*
 * Answers the page's requests from its files and names their content types. servePage turns the
 * request path into a file name, asks the assets function for it, and fills a missing content type
 * through contentTypeFor. What it cannot serve goes to the fallback handler, or ends as a 404.
 */
#include "shell/page.h"

#include <array>
#include <string>

#include "common/text.h"
#include "common/url.h"

namespace corvane::shell {

std::string_view placeholderIndex();
std::string_view placeholderScript();

const Asset* placeholderAsset(std::string_view path) {
  // Both assets are static, so the pointers handed out stay valid after the call.
  static const Asset index{"text/html; charset=utf-8", placeholderIndex()};
  static const Asset script{"text/javascript; charset=utf-8", placeholderScript()};
  if (path == "index.html") return &index;
  if (path == "page.js") return &script;
  return nullptr;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  }};
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
  // "v1.2/App.JS" gives ".js" once lower-cased.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = common::asciiLower(path.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

Response servePage(const std::function<const Asset*(std::string_view)>& assets, const RequestHandler& fallback,
                   const Request& req) {
  if (auto decoded = common::pathUnescape(req.path); decoded && assets) {
    // One leading slash goes, so "/assets/app.js" is looked up as "assets/app.js".
    std::string file = decoded->substr(decoded->starts_with('/') ? 1 : 0);
    if (file.empty()) file = "index.html";
    // Checked on the decoded name, so "%2e%2e" is caught as well. Such a path is not refused here
    // but goes on to the fallback.
    if (file.find("..") == std::string::npos) {
      if (const Asset* a = assets(file)) {
        Response r;
        // The asset's own type wins; the extension decides only when that is empty.
        r.contentType = a->contentType.empty() ? std::string(contentTypeFor(file)) : a->contentType;
        r.body = std::string(a->body);
        r.headers.emplace_back("Cache-Control", "no-cache");
        if (common::hasSuffix(file, ".html")) {
          r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
        }
        return r;
      }
    }
  }
  // The fallback decodes the path itself, once.
  if (fallback) return fallback(req);
  Response r;
  r.status = 404;
  r.contentType = "text/plain; charset=utf-8";
  r.body = "404 page not found\n";
  return r;
}

}  // namespace corvane::shell
