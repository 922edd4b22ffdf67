// The embedded page is the built page, whole: every file with its bytes, and
// every asset the page refers to is there.
#include "webpage/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::webpage {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PageFilesTest, HoldsEveryBuiltFileWithItsBytes) {
  const fs::path dist(CORVANE_PAGE_DIST);
  std::set<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) onDisk.insert(fs::relative(e.path(), dist).generic_string());
  }
  std::set<std::string> embedded;
  for (const File& f : files()) {
    embedded.insert(std::string(f.path));
    EXPECT_EQ(f.bytes, readFile(dist / f.path)) << f.path;
    EXPECT_EQ(f.bytes.data()[f.bytes.size()], '\0') << f.path;
  }
  EXPECT_EQ(embedded, onDisk);
  EXPECT_TRUE(
      std::is_sorted(files().begin(), files().end(), [](const File& a, const File& b) { return a.path < b.path; }));
}

// Every text that follows open up to the next close.
std::vector<std::string> between(std::string_view text, std::string_view open, char close) {
  std::vector<std::string> out;
  for (auto at = text.find(open); at != std::string_view::npos; at = text.find(open, at)) {
    at += open.size();
    const auto end = text.find(close, at);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at, end - at));
  }
  return out;
}

TEST(PageFilesTest, EveryAssetThePageNamesIsThere) {
  const File* index = find("index.html");
  ASSERT_NE(index, nullptr);
  // Script and style of the page, then the fonts the style sheet names.
  std::vector<std::string> named = between(index->bytes, "src=\"/", '"');
  for (auto& href : between(index->bytes, "href=\"/", '"')) named.push_back(href);
  ASSERT_EQ(named.size(), 2u) << index->bytes;
  std::size_t fonts = 0;
  for (const File& f : files()) {
    if (!f.path.ends_with(".css")) continue;
    const auto urls = between(f.bytes, "url(/", ')');
    fonts += urls.size();
    named.insert(named.end(), urls.begin(), urls.end());
  }
  EXPECT_GT(fonts, 10u);
  for (const std::string& path : named) EXPECT_NE(find(path), nullptr) << path;
}

TEST(PageFilesTest, CarriesTheTrayMenuAndTheSheetItTakesFontsFrom) {
  // The menu page is one text: its script inline, the font marker left for
  // the program.
  const File* menu = find("menu.html");
  ASSERT_NE(menu, nullptr);
  EXPECT_NE(menu->bytes.find("<style>/*FONTS*/</style>"), std::string_view::npos);
  EXPECT_EQ(menu->bytes.find("/*SCRIPT*/"), std::string_view::npos);
  EXPECT_NE(menu->bytes.find("tvk"), std::string_view::npos);
  std::size_t sheets = 0;
  for (const File& f : files()) sheets += f.path.starts_with("assets/index-") && f.path.ends_with(".css");
  EXPECT_EQ(sheets, 1u);
}

TEST(PageFilesTest, FindsExactPathsOnly) {
  ASSERT_NE(find("index.html"), nullptr);
  for (const char* path :
       {"", "/index.html", "./index.html", "assets/../index.html", "INDEX.HTML", "index.html/", "assets", "assets/"}) {
    EXPECT_EQ(find(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace corvane::webpage
