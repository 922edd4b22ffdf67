/*
 * Copies a chosen picture into the data folder under a timestamped name and answers web requests
 * for it. storeBackground builds the name from the time and the extension, checks it, copies the
 * bytes and deletes the other pictures only after the write has succeeded. serveBackground puts
 * the decoded name from the URL through the same check before joining it to the folder, then
 * leaves the answer to serveFile, which deals with dates, byte ranges and missing files. The name
 * pattern is what ties the three steps of storing, cleaning up and serving together.
 */
#include "shell/background.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/url.h"
#include "i18n/i18n.h"

namespace corvane::shell {

using i18n::T;

namespace {

// Files served whole into memory; pictures are far smaller.
constexpr std::size_t kMaxServedBytes = 256u << 20;

// Used both as the dialog's filter and inside its label; a new format also has to go into the name
// pattern and contentTypeOf.
constexpr std::string_view kPictureTypes = "*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp";

// Compiled once, on first use. Between the anchors there is room only for digits and a listed
// lower-case extension, so a matching name holds no separator or ".." and can be joined to a
// folder.
const common::Regex& backgroundPattern() {
  static const common::Regex re = *common::Regex::compile(R"(^background-\d+\.(png|jpg|jpeg|webp|gif|bmp)$)");
  return re;
}

Response status(int code, std::string_view text) {
  Response r;
  r.status = code;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(text);
  return r;
}

std::string contentTypeOf(const std::filesystem::path& p) {
  const std::string ext = common::asciiLower(common::pathToUtf8(p.extension()));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  return "application/octet-stream";
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::sys_seconds t) {
  // Rounds down, not towards zero, so the time of day left over is never negative, even before
  // 1970.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  // c_encoding counts Sunday as 0, which is the order of kDays; months count from 1, hence the -1
  // below.
  const unsigned wd = std::chrono::weekday(day).c_encoding();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd], unsigned(ymd.day()),
                kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

// An empty text fails the length check, so a request without the header gets nullopt and the file
// is sent as usual.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view s) {
  // Only the form this server writes (the one browsers send back).
  if (s.size() != 29 || s.substr(25) != " GMT") return std::nullopt;
  unsigned d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  char mon[4] = {};
  // Skips the weekday unchecked: "Sun, 06 Nov 1994 ..." becomes "06 Nov 1994 ...". The copy also
  // gives sscanf the terminating zero that a string_view lacks.
  const std::string text(s.substr(5));
  if (std::sscanf(text.c_str(), "%2u %3s %4u %2u:%2u:%2u", &d, mon, &y, &hh, &mm, &ss) != 6) return std::nullopt;
  unsigned m = 0;
  while (m < 12 && std::string_view(kMonths[m]) != mon) ++m;
  if (m == 12) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(int(y)), std::chrono::month(m + 1), std::chrono::day(d)};
  // ok() refuses days such as 31 Feb. Second 60, a leap second, is let through and rolls into the
  // next minute.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// "bytes=a-b", "bytes=a-", "bytes=-n" of a file of size n; nullopt when the
// header is not one range (served whole), {false} when unsatisfiable.
struct Range {
  bool ok = false;
  // Both ends are inclusive, and they count only when ok is true.
  std::uintmax_t first = 0, last = 0;
};
std::optional<Range> parseRange(std::string_view h, std::uintmax_t size) {
  if (!common::hasPrefix(h, "bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto a = common::trimSpace(h.substr(0, dash));
  const auto b = common::trimSpace(h.substr(dash + 1));
  Range r;
  // The suffix form asks for the last n bytes: "-3" of 10 bytes gives 7 to 9, and "-20" starts at
  // 0 because it asks for more than there is.
  if (a.empty()) {
    auto n = common::parseUint(b);
    // The test for an empty file also keeps size - 1 below from wrapping around.
    if (!n.ok() || n.value == 0 || size == 0) return Range{};
    r.first = n.value >= size ? 0 : size - n.value;
    r.last = size - 1;
  } else {
    auto first = common::parseUint(a);
    if (!first.ok()) return std::nullopt;
    // A start past the end is unsatisfiable, while a malformed one means no range at all. This
    // also catches size 0 before the subtraction below.
    if (first.value >= size) return Range{};
    r.first = first.value;
    r.last = size - 1;
    if (!b.empty()) {
      auto last = common::parseUint(b);
      if (!last.ok() || last.value < first.value) return std::nullopt;
      // An end past the file is cut back: "8-100" of 10 bytes ends at 9.
      if (last.value < r.last) r.last = last.value;
    }
  }
  r.ok = true;
  return r;
}

}  // namespace

// Names compare without regard to case and the first match wins. A missing header gives the same
// empty text as one sent empty.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::equalFoldAscii(k, name)) return v;
  }
  return {};
}

bool isBackgroundName(std::string_view name) { return backgroundPattern().match(name); }

OpenFileOptions backgroundDialog() {
  OpenFileOptions o;
  o.title = T("选择背景图片");
  o.filters.push_back({T("图片") + " (" + std::string(kPictureTypes) + ")", std::string(kPictureTypes)});
  return o;
}

common::Result<std::string> storeBackground(const std::filesystem::path& dataDir, const std::filesystem::path& chosen,
                                            std::chrono::system_clock::time_point now) {
  // The extension: after the last '.' that follows the last separator.
  const std::string path = common::pathToUtf8(chosen);
  std::string ext;
  const auto sep = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "a.png/picture" has no extension. Lower
  // case is needed because the pattern knows no other, so "Holiday.JPEG" becomes "jpeg".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) ext = common::toLower(path.substr(dot + 1));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string name = common::sprintf("background-%d.%s", secs, ext);
  // Refuses the format before the picture is opened. Only the extension decides; the contents are
  // not looked at.
  if (!isBackgroundName(name)) return common::fail(T("只支持 PNG、JPG、WebP、GIF、BMP 图片"));

  auto data = common::readDataFile(chosen, kMaxBackgroundBytes);
  if (!data) {
    if (data.error().is(common::kTooLargeCode)) return common::fail(T("图片太大，请选择 30 MB 以内的图片"));
    return common::fail(data.error());
  }
  const auto target = dataDir / name;
  // A failed write may leave part of a file under a valid name, which would then be served, so it
  // is removed. The result of the removal is dropped in favour of the write's error.
  if (auto s = common::writeFile(target, *data); !s) {
    std::error_code ec;
    std::filesystem::remove(target, ec);
    return common::fail(s.error());
  }
  removeBackgrounds(dataDir, name);
  return name;
}

// An empty keep matches no file name, so every background goes.
void removeBackgrounds(const std::filesystem::path& dataDir, std::string_view keep) {
  std::error_code ec;
  // The error_code forms are used throughout because a plain ++ would throw. A folder that can't
  // be opened simply ends the loop.
  for (std::filesystem::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = common::pathToUtf8(it->path().filename());
    if (name == keep || !isBackgroundName(name)) continue;
    // Kept apart from ec, which the loop tests; otherwise one file that can't be deleted would
    // stop the cleanup.
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
  }
}

Response serveBackground(const std::filesystem::path& dataDir, const Request& req) {
  if (!common::hasPrefix(req.path, kBackgroundRoute)) return status(404, "404 page not found\n");
  auto name = common::pathUnescape(std::string_view(req.path).substr(kBackgroundRoute.size()));
  // The check runs on the decoded name, so "sub%2Fbackground-3.png" is seen with its slash and
  // refused.
  if (!name || !isBackgroundName(*name)) return status(404, "404 page not found\n");
  Response r = serveFile(dataDir / common::pathFromUtf8(*name), req);
  // The browser may keep a copy but must ask again before using it, which the 304 answer makes
  // cheap.
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

Response serveFile(const std::filesystem::path& file, const Request& req) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return status(404, "404 page not found\n");
  const auto mtime = std::filesystem::last_write_time(file, ec);
  std::optional<std::chrono::sys_seconds> modified;
  if (!ec) {
    // The header carries whole seconds. Without rounding down, a file changed at 10.7 s would
    // always look newer than the 10 s the browser sends back.
    modified = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime));
  }
  Response r;
  r.contentType = contentTypeOf(file);
  if (modified) {
    r.headers.emplace_back("Last-Modified", httpDate(*modified));
    // Decided before the file is read, so an unchanged picture costs no load.
    if (auto since = parseHttpDate(req.header("If-Modified-Since")); since && *modified <= *since) {
      r.status = 304;
      return r;
    }
  }
  auto read = common::readDataFile(file, kMaxServedBytes);
  if (!read) {
    // The file may vanish between the check above and the read.
    if (read.error().is(common::kNotExistCode)) return status(404, "404 page not found\n");
    return status(500, "500 internal server error\n");
  }
  std::string body = std::move(*read);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  if (auto range = parseRange(req.header("Range"), body.size())) {
    if (!range->ok) {
      // Starts from a fresh response, so the headers gathered so far are not sent with the 416.
      Response bad = status(416, "416 requested range not satisfiable\n");
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
      return bad;
    }
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->last) + "/" + std::to_string(body.size()));
    // The + 1 is there because last is inclusive: 2 to 4 takes three bytes.
    r.body = body.substr(range->first, range->last - range->first + 1);
    return r;
  }
  r.body = std::move(body);
  return r;
}

}  // namespace corvane::shell
