/*
 * Checks storing, cleaning up and serving the background picture against real files in temporary
 * folders. The time is passed in as a fixed value, so the stored name is known beforehand. Range
 * and date parsing are internal to the code under test and are reached through serveBackground, by
 * the status, body and headers they lead to. Tables of cases put the accepted forms next to the
 * near misses that must be refused or ignored.
 */
#include "shell/background.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/files.h"
#include "testing/temp_dir.h"

namespace corvane::shell {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Binary mode keeps line ends as given. The temporary stream closes at the end of the statement,
// so the data is on file before the next line reads it.
void put(const std::filesystem::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// A set, because a directory is listed in no fixed order.
std::set<std::string> names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(BackgroundTest, RouteServesOnlyBackgroundNamesFromTheDataFolder) {
  testing::TempDir dir;
  put(dir.file("background-1.png"), "PNG!");
  put(dir.file("background-22.jpeg"), "JPEG");
  // This file and the one in "sub" really exist, so their 404 shows a refusal by name and not just
  // a missing file.
  put(dir.file("settings.json"), "{}");
  std::filesystem::create_directories(dir.file("sub"));
  put(dir.file("sub/background-3.png"), "deep");

  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // "%252e%252e" decodes to "%2e%2e", which fails the pattern; a second decoding would turn it
  // into "..". The upper-case ".PNG" must fail even where the file system ignores case and would
  // find the file.
  const std::vector<Case> cases = {
      {"/tvk-background/background-1.png", 200, "PNG!", "image/png"},
      {"/tvk-background/background-22.jpeg", 200, "JPEG", "image/jpeg"},
      {"/tvk-background/background%2D1.png", 200, "PNG!", "image/png"},  // decoded once
      {"/tvk-background/background-9.png", 404, "", ""},                 // missing
      {"/tvk-background/settings.json", 404, "", ""},
      {"/tvk-background/background-1.PNG", 404, "", ""},
      {"/tvk-background/background-1.tiff", 404, "", ""},
      {"/tvk-background/../background-1.png", 404, "", ""},
      {"/tvk-background/sub/background-3.png", 404, "", ""},
      {"/tvk-background/sub%2Fbackground-3.png", 404, "", ""},
      {"/tvk-background/background-1.png%00", 404, "", ""},
      {"/tvk-background/background-1.png%2", 404, "", ""},  // bad escape
      {"/tvk-background/%252e%252e", 404, "", ""},          // decoded once only
      {"/tvk-background/", 404, "", ""},
      {"/other/background-1.png", 404, "", ""},
      {"/background-1.png", 404, "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = c.path;
    const Response r = serveBackground(dir.path(), req);
    EXPECT_EQ(r.status, c.status) << c.path;
    // The 404 rows leave body and type empty because they are not compared.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.path;
      EXPECT_EQ(r.contentType, c.type) << c.path;
      EXPECT_EQ(header(r, "Cache-Control"), "no-cache") << c.path;
    }
  }
}

TEST(BackgroundTest, FileServingAnswersRangesAndModificationChecks) {
  testing::TempDir dir;
  put(dir.file("background-1.webp"), "0123456789");
  // This time may carry a fraction of a second that the header can't show. The 304 check below
  // still holds because serveFile rounds the file's time down first.
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(dir.file("background-1.webp"), when);

  Request req;
  req.path = "/tvk-background/background-1.webp";
  const Response whole = serveBackground(dir.path(), req);
  ASSERT_EQ(whole.status, 200);
  const std::string lastModified = header(whole, "Last-Modified");
  ASSERT_NE(lastModified, "<none>");
  // 29 characters is also the only length the server's date parser accepts.
  EXPECT_EQ(lastModified.size(), 29u) << lastModified;
  EXPECT_EQ(lastModified.substr(26), "GMT");

  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  // The file has 10 bytes, numbered 0 to 9. "10-" starts one past the end and gives 416, while
  // "8-100" and "-20" are cut to what exists. A reversed range, a list of ranges and an unknown
  // unit count as no range, so the whole file comes back with 200.
  const std::vector<Case> cases = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},        {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},         {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"}, {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=5-2", 200, "0123456789", "<none>"},       {"bytes=0-1,4-5", 200, "0123456789", "<none>"},
      {"items=0-1", 200, "0123456789", "<none>"},
  };
  for (const auto& c : cases) {
    Request r = req;
    // The lower-case name also checks that request headers are found whatever their case.
    r.headers = {{"range", c.range}};
    const Response got = serveBackground(dir.path(), r);
    EXPECT_EQ(got.status, c.status) << c.range;
    // A 416 carries a short explanation as its body, so the empty text in that row is not
    // compared.
    if (c.status != 416) {
      EXPECT_EQ(got.body, c.body) << c.range;
    }
    EXPECT_EQ(header(got, "Content-Range"), c.contentRange) << c.range;
  }

  Request again = req;
  // Sends back exactly the date the server gave; an equal time counts as not modified.
  again.headers = {{"If-Modified-Since", lastModified}};
  const Response notModified = serveBackground(dir.path(), again);
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());
  // The route adds this header after serveFile returns, so the 304 has it too.
  EXPECT_EQ(header(notModified, "Cache-Control"), "no-cache");
  // A date before the file's time means it has changed since; the unreadable "yesterday" below is
  // ignored. Both get the full file.
  again.headers = {{"If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}};
  EXPECT_EQ(serveBackground(dir.path(), again).status, 200);
  again.headers = {{"If-Modified-Since", "yesterday"}};
  EXPECT_EQ(serveBackground(dir.path(), again).status, 200);
}

TEST(BackgroundTest, StoringAPictureKeepsOnlyTheNewBackground) {
  testing::TempDir data, pictures;
  put(data.file("background-100.png"), "old");
  put(data.file("background-200.gif"), "older");
  put(data.file("settings.json"), "{}");
  // Begins like a background but has no digits after the dash, so the cleanup must leave it alone.
  put(data.file("background-notes.txt"), "keep me");
  put(pictures.file("Holiday.JPEG"), "picture");

  const auto now = system_clock::time_point(seconds(1700000000));
  auto name = storeBackground(data.path(), pictures.file("Holiday.JPEG"), now);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "background-1700000000.jpeg");
  EXPECT_EQ(names(data.path()),
            (std::set<std::string>{"background-1700000000.jpeg", "settings.json", "background-notes.txt"}));
  EXPECT_EQ(*common::readFile(data.file(*name)), "picture");

  // With nothing to keep, the picture just stored goes as well.
  removeBackgrounds(data.path(), "");
  EXPECT_EQ(names(data.path()), (std::set<std::string>{"settings.json", "background-notes.txt"}));
}

TEST(BackgroundTest, StoringRefusesOtherFormatsAndPicturesOver30MiB) {
  testing::TempDir data, pictures;
  put(pictures.file("scan.tiff"), "x");
  put(pictures.file("noext"), "x");
  const auto now = system_clock::time_point(seconds(5));

  // The names come out as "background-5.tiff" and "background-5.", and both fail the same pattern
  // check, hence the one message.
  for (const char* p : {"scan.tiff", "noext"}) {
    auto r = storeBackground(data.path(), pictures.file(p), now);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "只支持 PNG、JPG、WebP、GIF、BMP 图片") << p;
  }
  // The extension is taken after the last separator only.
  std::filesystem::create_directories(pictures.file("a.png"));
  // The only dot lies in the folder's name, so the file counts as having no extension.
  put(pictures.file("a.png/picture"), "x");
  EXPECT_FALSE(storeBackground(data.path(), pictures.file("a.png/picture"), now));

  {
    std::ofstream exact(pictures.file("exact.bmp"), std::ios::binary);
    // Seeking to the limit less one and writing a single byte gives a file of exactly 31457280
    // bytes, the largest accepted. The block closes the stream before the file is read.
    exact.seekp(static_cast<std::streamoff>(kMaxBackgroundBytes) - 1);
    exact.put('x');
  }
  auto ok = storeBackground(data.path(), pictures.file("exact.bmp"), now);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::filesystem::file_size(data.file(*ok)), kMaxBackgroundBytes);

  {
    std::ofstream over(pictures.file("over.png"), std::ios::binary);
    // One byte further on: 31457281 bytes, the smallest size refused.
    over.seekp(static_cast<std::streamoff>(kMaxBackgroundBytes));
    over.put('x');
  }
  // A second later, so a wrongly stored picture would get a name of its own, "background-6.png".
  auto tooBig = storeBackground(data.path(), pictures.file("over.png"), now + seconds(1));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "图片太大，请选择 30 MB 以内的图片");
  // The earlier background stays.
  EXPECT_TRUE(std::filesystem::exists(data.file(*ok)));

  auto missing = storeBackground(data.path(), pictures.file("gone.png"), now);
  ASSERT_FALSE(missing);
  // Errors other than the size limit are passed on as the read reported them, including the file's
  // name.
  EXPECT_NE(missing.error().message().find("gone.png"), std::string::npos);
}

// The expected texts are the ones in the source, so this relies on T giving them back unchanged.
TEST(BackgroundTest, DialogOffersThePictureTypes) {
  const auto o = backgroundDialog();
  EXPECT_EQ(o.title, "选择背景图片");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].displayName, "图片 (*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp)");
  EXPECT_EQ(o.filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp");
}

}  // namespace
}  // namespace corvane::shell
