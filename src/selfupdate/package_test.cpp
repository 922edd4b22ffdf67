/*
 * Runs packageName on single names and unzip on real archives that writeZip builds in a temporary
 * folder. UnzipTest's unpack writes the entries to pkg_ and unpacks them into dest(), so a test
 * can be just a list of entries and the expected names or error text. filesUnder then shows what
 * reached the disk, apart from what unzip reports.
 */
#include "selfupdate/package.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "selfupdate/package_testing.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace corvane::selfupdate {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailedWithMessage;
using corvane::testing::HasValue;
using corvane::testing::TempDir;
using testing::Entries;
using testing::writeZip;

// Lists the regular files below dir, relative and with "/" separators, sorted by bytes:
// "README.txt" comes before "core/sing-box.exe" as upper case sorts first. A dir that does not
// exist sets ec and gives an empty list.
std::vector<std::string> filesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PackageName, KeepsPlainNamesSkipsFoldersAndRefusesTheRest) {
  // "configs/x" and "..a" are near misses: only a whole element equal to "config" or ".." is
  // treated specially.
  for (const char* keep : {"Corvane.exe", "core/sing-box.exe", "a b/c.d.txt", "données/é.txt", "configs/x", "..a"}) {
    EXPECT_THAT(packageName(keep), HasValue(std::optional<std::string>(keep))) << keep;
  }
  EXPECT_THAT(packageName("lib\\x.dll"), HasValue(std::optional<std::string>("lib/x.dll")));
  for (const char* skip :
       {"", "bin/", "config/settings.json", "Config/x", "CONFIG", "update/backup/Corvane.exe", "Update\\started"}) {
    EXPECT_THAT(packageName(skip), HasValue(std::optional<std::string>())) << skip;
  }
  // The share path turns into "//host/share/x" and is refused for its leading slash, "a//b" for
  // its empty element, "C:x" for the colon. The messages keep the backslashes as given.
  for (const char* bad :
       {"../x.exe", "a/../../x", "/etc/x", "C:/x.exe", "C:x", "\\\\host\\share\\x", "a//b", "./a", "x.exe:stream",
        "CON", "con.txt", "lib/Nul", "COM1.log", "lpt9", "a./b", "b ", "a?b", "a\x01", "bad\xff.txt"}) {
    EXPECT_THAT(packageName(bad), FailedWithMessage(std::string("unsafe path in update: ") + bad)) << bad;
  }
  // Names like devices that are not devices.
  for (const char* fine : {"console.txt", "com10", "lpt", "auxiliary"}) EXPECT_TRUE(packageName(fine)) << fine;
}

class UnzipTest : public ::testing::Test {
 protected:
  common::Result<std::vector<std::string>> unpack(const Entries& entries, const UnpackLimits& limits = {}) {
    writeZip(pkg_, entries);
    return unzip(pkg_, dest(), limits);
  }
  fs::path dest() const { return dir_.path() / "staging"; }

  // pkg_ is initialised from dir_, so dir_ has to be declared first.
  TempDir dir_;
  fs::path pkg_ = dir_.file("p.zip");
};

// The first entry sets the top folder, which is cut from the three names after it. README.txt lies
// outside and keeps its name, and config/ is skipped inside the top folder as well as beside it.
TEST_F(UnzipTest, DropsTheTopFolderAndSkipsConfig) {
  auto names = unpack({{"Corvane-2.6.5-windows/", ""},
                       {"Corvane-2.6.5-windows/Corvane.exe", "new exe"},
                       {"Corvane-2.6.5-windows/core/sing-box.exe", "core"},
                       {"Corvane-2.6.5-windows/config/settings.json", "{}"},
                       {"config/profiles.json", "{}"},
                       {"README.txt", "outside the top folder"}});
  ASSERT_THAT(names, HasValue(std::vector<std::string>{"Corvane.exe", "core/sing-box.exe", "README.txt"}));
  EXPECT_EQ(filesUnder(dest()), (std::vector<std::string>{"Corvane.exe", "README.txt", "core/sing-box.exe"}));
  EXPECT_EQ(*common::readFile(dest() / "Corvane.exe"), "new exe");
}

// The first entry has no slash, so there is no top folder, and "Corvane-extra/" further on is not
// cut although it begins with "Corvane".
TEST_F(UnzipTest, FilesAtTheTopStayAsTheyAre) {
  EXPECT_THAT(unpack({{"Corvane.exe", "x"}, {"Corvane-extra/readme", "y"}}),
              HasValue(std::vector<std::string>{"Corvane.exe", "Corvane-extra/readme"}));
}

TEST_F(UnzipTest, HostilePackagesWriteNothing) {
  struct Case {
    Entries entries;
    std::string error;
  };
  // In the fourth case "Corvane-1/" is cut, the rest reads "../../x", and the message still shows
  // the whole raw name.
  const std::vector<Case> cases = {
      {{{"Corvane.exe", "x"}, {"../x.exe", "evil"}}, "unsafe path in update: ../x.exe"},
      {{{"Corvane.exe", "x"}, {"C:/x.exe", "evil"}}, "unsafe path in update: C:/x.exe"},
      {{{"Corvane.exe", "x"}, {"/tmp/x.exe", "evil"}}, "unsafe path in update: /tmp/x.exe"},
      {{{"Corvane-1/Corvane.exe", "x"}, {"Corvane-1/..\\..\\x", "evil"}}, "unsafe path in update: Corvane-1/..\\..\\x"},
      {{{"Corvane.exe", "x"}, {"corvane.EXE", "shadow"}}, "duplicate entry in update: corvane.EXE"},
      {{{"Corvane.exe", "x"}, {"lib", "file"}, {"LIB/x.dll", "in a folder"}}, "duplicate entry in update: LIB/x.dll"},
      {{{"bin/Corvane.exe", "x"}}, "the update has no Corvane.exe"},
      {{{"corvane.exe", "x"}}, "the update has no Corvane.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(unpack(c.entries), FailedWithMessage(c.error)) << c.error;
    // The cases share dest(), so a file written by one would show in the following ones too.
    EXPECT_TRUE(filesUnder(dest()).empty()) << c.error;
  }
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x.exe"));
}

TEST_F(UnzipTest, SizeAndCountAreCapped) {
  const Entries big = {{"Corvane.exe", std::string(5000, 'a')}, {"b", std::string(5000, 'b')}};
  // 5000 + 5000 = 10000 declared bytes exceed 8000 at the second entry. In the next line the count
  // is what fails, 2 against 1.
  EXPECT_THAT(unpack(big, {.maxEntries = 10, .maxBytes = 8000}), FailedWithMessage("the update is too large"));
  EXPECT_THAT(unpack(big, {.maxEntries = 1, .maxBytes = 1 << 20}), FailedWithMessage("the update is too large"));
  EXPECT_TRUE(unpack(big, {.maxEntries = 2, .maxBytes = 20000}));
}

TEST_F(UnzipTest, NotAZipFails) {
  ASSERT_TRUE(common::writeFile(pkg_, "this is no archive"));
  EXPECT_FALSE(unzip(pkg_, dest()));
  EXPECT_FALSE(unzip(dir_.file("absent.zip"), dest()));
}

}  // namespace
}  // namespace corvane::selfupdate
