/*
 * Checks which names count as log files, and how pruning, counting and clearing act on real files
 * in a temporary folder. The pruning tests stamp files with chosen modification times and pass a
 * fake clock, so a file's age does not depend on when the test runs. Within a test the order
 * matters: each deletion changes the folder that later calls see.
 */
#include "logfile/folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace corvane::logfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// The stream is a temporary that closes at the end of its statement, before the time is set; a
// later write or close could replace the back-dated time.
void makeFile(const fs::path& p, std::string_view content, common::SysTime modified) {
  std::ofstream(p, std::ios::binary) << content;
  fs::last_write_time(p, std::chrono::file_clock::from_sys(modified));
}

TEST(FolderTest, LogFileNames) {
  struct Case {
    std::string name;
    bool want;
  };
  // The prefix includes the underscore and nothing need follow it, so "Corvane_.log" passes while
  // "Corvane.log" does not.
  const Case cases[] = {
      {"Corvane_2025-03-03_09-05-01.log", true},
      {"Corvane_2025-03-03_09-05-01_2.log", true},
      {"Corvane_.log", true},
      {"Corvane_x.LOG", false},
      {"corvane_x.log", false},
      {"Corvane-x.log", false},
      {"Corvane_x.log.bak", false},
      {"xCorvane_x.log", false},
      {"Corvane.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLogFileName(c.name), c.want) << c.name;
}

TEST(FolderTest, PruneDeletesOnlyOldLogFiles) {
  CORVANE_SKIP_UNDER_WINE("Wine refuses to set the modification time the test back-dates");
  testing::TempDir dir;
  testing::FakeClock clock(std::chrono::sys_days(std::chrono::year(2025) / 3 / 15) + hours(12));
  const auto now = clock.now();
  // Three hours either side of the seven-day cut-off leave room for a one-hour clock change in the
  // local time zone, since Prune counts calendar days and not spans of 24 hours.
  const auto old = now - hours(24 * 7 + 3);
  const auto recent = now - hours(24 * 7 - 3);
  makeFile(dir.file("Corvane_old.log"), "o", old);
  makeFile(dir.file("Corvane_recent.log"), "r", recent);
  makeFile(dir.file("Corvane_upper.LOG"), "u", old);
  makeFile(dir.file("other.log"), "x", old);
  makeFile(dir.file("corvane_lower.log"), "l", old);
  fs::create_directory(dir.file("Corvane_folder.log"));
  makeFile(dir.file("Corvane_folder.log/Corvane_inner.log"), "i", old);
  // Set after the inner file is made, because adding an entry renews the folder's own time. With
  // an old time and a matching name, only being a folder keeps it from deletion.
  fs::last_write_time(dir.file("Corvane_folder.log"), std::chrono::file_clock::from_sys(old));

  EXPECT_EQ(Prune(dir.path(), 0, clock), 0);
  EXPECT_EQ(Prune(dir.path(), -1, clock), 0);
  EXPECT_TRUE(fs::exists(dir.file("Corvane_old.log")));

  EXPECT_EQ(Prune(dir.path(), 7, clock), 1);
  EXPECT_FALSE(fs::exists(dir.file("Corvane_old.log")));
  for (const char* kept : {"Corvane_recent.log", "Corvane_upper.LOG", "other.log", "corvane_lower.log",
                           "Corvane_folder.log/Corvane_inner.log"}) {
    EXPECT_TRUE(fs::exists(dir.file(kept))) << kept;
  }

  // One day later the recent file is old enough too.
  clock.advance(hours(24));
  // The file was 6 days 21 hours old and is now 7 days 21 hours old.
  EXPECT_EQ(Prune(dir.path(), 7, clock), 1);
  EXPECT_FALSE(fs::exists(dir.file("Corvane_recent.log")));
  // The count is capped at 1000000 days, over 2700 years, which gives no usable cut-off, so Prune
  // returns before listing the folder.
  EXPECT_EQ(Prune(dir.path(), 1000000000, clock), 0);
}

TEST(FolderTest, PruneCountsCalendarDays) {
  testing::TempDir dir;
  // Noon local time on 31 March: seven calendar days back is noon on
  // 24 March, whatever the clocks did in between.
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 31;
  tm.tm_hour = 12;
  // A negative value makes mktime work out whether summer time applies on that date. Where clocks
  // go forward on 30 March, the two noons lie 167 hours apart, not 168.
  tm.tm_isdst = -1;
  const auto now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  tm = {};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 24;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const auto cutoff = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  testing::FakeClock clock(now);
  // Prune keeps a file whose time equals the cut-off, so one second decides between these two.
  makeFile(dir.file("Corvane_before.log"), "", cutoff - std::chrono::seconds(1));
  makeFile(dir.file("Corvane_at.log"), "", cutoff);
  EXPECT_EQ(Prune(dir.path(), 7, clock), 1);
  EXPECT_FALSE(fs::exists(dir.file("Corvane_before.log")));
  EXPECT_TRUE(fs::exists(dir.file("Corvane_at.log")));
}

TEST(FolderTest, StatsCountsLogFiles) {
  testing::TempDir dir;
  EXPECT_EQ(Stats(dir.file("missing")).files, 0);
  EXPECT_EQ(Stats(dir.file("missing")).bytes, 0);

  const auto now = std::chrono::system_clock::now();
  makeFile(dir.file("Corvane_a.log"), "abc", now);
  makeFile(dir.file("Corvane_b.log"), "12345", now);
  makeFile(dir.file("Corvane_c.LOG"), "ignored", now);
  fs::create_directory(dir.file("Corvane_d.log"));
  const FolderStats s = Stats(dir.path());
  EXPECT_EQ(s.files, 2);
  // 3 + 5 bytes; the ".LOG" file and the folder add nothing.
  EXPECT_EQ(s.bytes, 8);
}

TEST(FolderTest, RemoveAllDeletesLogFilesOnly) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  testing::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  makeFile(dir.file("Corvane_a.log"), "a", now);
  makeFile(dir.file("Corvane_b.log"), "b", now);
  makeFile(dir.file("notes.txt"), "n", now);
  fs::create_directory(dir.file("Corvane_d.log"));
  fs::create_symlink(dir.file("notes.txt"), dir.file("Corvane_link.log"));

  // The two plain files and the link, which is judged as an entry itself and not by its target.
  EXPECT_EQ(RemoveAll(dir.path()), 3);
  EXPECT_FALSE(fs::exists(dir.file("Corvane_a.log")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("Corvane_link.log"))));
  EXPECT_TRUE(fs::exists(dir.file("notes.txt")));  // the link went, not its target
  EXPECT_TRUE(fs::is_directory(dir.file("Corvane_d.log")));
  EXPECT_EQ(RemoveAll(dir.file("missing")), 0);
}

}  // namespace
}  // namespace corvane::logfile
