/*
 * Drives Writer in a temporary folder with a clock the tests move by hand, then reads the files
 * back and compares names and bytes. Time stands still until a test advances it, which makes file
 * names, the flush delay and the count of pending timers exact. Lines wait in the buffer first, so
 * a test closes the writer, destroys it or advances the clock before it expects content on disk.
 */
#include "logfile/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logfile/folder.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace corvane::logfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string readAll(const fs::path& p) {
  // Binary mode keeps CR LF as two bytes on Windows too; text mode would turn it into LF and break
  // the comparisons.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The log files of a folder, sorted by name.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting puts files of one second in opening order up to "_9",
  // because '.' sorts before '_': base.log, base_2.log, base_3.log.
  std::sort(out.begin(), out.end());
  return out;
}

// Works out the file name without the writer's own localTime, so a mistake there shows up as a
// mismatch. The two platform calls take their arguments in opposite order.
std::string expectedBase(common::SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("Corvane_{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(WriterTest, LimitIsAtLeastOneMiBAndNeverOverflows) {
  struct Case {
    std::int64_t mib;
    std::int64_t want;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The edge is kMax / 1048576 = 8796093022207. Times 1048576 that is 2^63 - 1048576, which still
  // fits; one MiB more would be 2^63, one past the maximum, so it is clamped to kMax.
  const Case cases[] = {
      {0, 1048576},
      {1, 1048576},
      {-3, 1048576},
      {std::numeric_limits<std::int64_t>::min(), 1048576},
      {10, 10485760},
      {kMax / 1048576, kMax / 1048576 * 1048576},
      {kMax / 1048576 + 1, kMax},
      {kMax, kMax},
  };
  testing::TempDir dir;
  testing::FakeClock clock;
  for (const auto& c : cases) {
    EXPECT_EQ(Writer::New(dir.path(), c.mib, clock)->maxBytes(), c.want) << c.mib;
    // Starts from another limit to show that SetMaxMB converts its argument just as the
    // constructor does.
    auto w = Writer::New(dir.path(), 5, clock);
    w->SetMaxMB(c.mib);
    EXPECT_EQ(w->maxBytes(), c.want) << c.mib;
  }
  EXPECT_TRUE(names(dir.path()).empty());  // New opens nothing
}

TEST(WriterTest, RotatesWhenTheNextLineWouldPassTheLimit) {
  constexpr std::int64_t kLimit = 1048576;
  struct Case {
    std::size_t line;
    std::size_t files;
  };
  // The first file holds 76 bytes less than the limit: 74 + CR LF fill it
  // exactly, 75 + CR LF would pass it.
  for (const Case c : {Case{74, 1}, Case{75, 2}}) {
    testing::TempDir dir;
    testing::FakeClock clock;
    auto w = Writer::New(dir.path(), 1, clock);
    // With CR LF the first line counts 1048500 bytes. The next adds 76 or 77: 1048500 > 1048576 -
    // 76 is false, so the file stays, while 1048500 > 1048576 - 77 is true and rotates.
    const std::string first(kLimit - 76 - 2, 'a');
    const std::string second(c.line, 'b');
    w->WriteLine(first);
    w->WriteLine(second);
    w->Close();
    const auto files = names(dir.path());
    ASSERT_EQ(files.size(), c.files) << c.line;
    const std::string head = readAll(dir.path() / files[0]);
    if (c.files == 1) {
      EXPECT_EQ(head.size(), static_cast<std::size_t>(kLimit));
      EXPECT_EQ(head, first + "\r\n" + second + "\r\n");
    } else {
      EXPECT_EQ(head, first + "\r\n");
      EXPECT_EQ(readAll(dir.path() / files[1]), second + "\r\n");
    }
  }
}

TEST(WriterTest, ALineLongerThanTheLimitGetsAFileOfItsOwn) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto w = Writer::New(dir.path(), 1, clock);
  // The limit is tested before a file is opened, not again afterwards, so an empty file takes a
  // line of any length. The line also exceeds the 32768-byte buffer and finds it empty, so it goes
  // straight to the file.
  const std::string big(1048576 + 10, 'x');
  w->WriteLine("before");
  w->WriteLine(big);
  w->WriteLine("after");
  w->Close();
  const auto files = names(dir.path());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(readAll(dir.path() / files[0]), "before\r\n");
  EXPECT_EQ(readAll(dir.path() / files[1]), big + "\r\n");
  EXPECT_EQ(readAll(dir.path() / files[2]), "after\r\n");
}

TEST(WriterTest, FilesOpenedInTheSameSecondTakeSuffixes) {
  testing::TempDir dir;
  testing::FakeClock clock;
  const std::string base = expectedBase(clock.now());
  auto w = Writer::New(dir.path(), 10, clock);
  w->WriteLine("one");
  w->Close();
  w->WriteLine("two");
  w->Close();
  w->WriteLine("three");
  w->Close();
  // A new second gives a new base name, and the suffix count starts again at 1, which adds no
  // suffix.
  clock.advance(seconds(1));
  const std::string next = expectedBase(clock.now());
  w->WriteLine("four");
  w->Close();

  EXPECT_EQ(names(dir.path()),
            (std::vector<std::string>{base + ".log", base + "_2.log", base + "_3.log", next + ".log"}));
  EXPECT_EQ(readAll(dir.path() / (base + ".log")), "one\r\n");
  EXPECT_EQ(readAll(dir.path() / (base + "_2.log")), "two\r\n");
  EXPECT_EQ(readAll(dir.path() / (base + "_3.log")), "three\r\n");
}

TEST(WriterTest, NamesInTheWayAreSkippedAndLeftAlone) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  testing::TempDir dir;
  testing::FakeClock clock;
  const std::string base = expectedBase(clock.now());
  fs::create_directory(dir.path() / (base + ".log"));
  // A check that followed links would call this name free, as its target does not exist. The
  // writer looks at the link itself and moves on to "_3".
  fs::create_symlink(dir.path() / "nowhere", dir.path() / (base + "_2.log"));
  auto w = Writer::New(dir.path(), 10, clock);
  w->WriteLine("line");
  w->Close();
  EXPECT_EQ(readAll(dir.path() / (base + "_3.log")), "line\r\n");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));  // the dangling link was not followed
}

TEST(WriterTest, LinesReachTheDiskWithinASecondWithoutFurtherLines) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto w = Writer::New(dir.path(), 10, clock);
  w->WriteLine("first");
  w->WriteLine("second");
  const auto files = names(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const fs::path file = dir.path() / files[0];
  EXPECT_EQ(readAll(file), "");          // buffered, not yet written
  // The second line finds a flush already armed and adds no timer, so the delay counts from the
  // first buffered line.
  EXPECT_EQ(clock.pendingTimers(), 1u);  // one timer for both lines

  // One millisecond short of the flush delay, so the two steps pin it to exactly one second.
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(readAll(file), "");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(readAll(file), "first\r\nsecond\r\n");
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // The next line arms a new timer.
  w->WriteLine("third");
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(seconds(1));
  EXPECT_EQ(readAll(file), "first\r\nsecond\r\nthird\r\n");
}

TEST(WriterTest, CloseWritesOutAndTheNextLineStartsANewFile) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto w = Writer::New(dir.path(), 10, clock);
  w->WriteLine("a");
  w->Close();
  auto files = names(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readAll(dir.path() / files[0]), "a\r\n");

  // Close leaves the timer armed. When it fires it must still clear the flushing flag, or later
  // lines would never arm another one.
  clock.advance(seconds(5));  // the armed timer finds no file
  w->WriteLine("b");
  w->Close();
  files = names(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(readAll(dir.path() / files[1]), "b\r\n");
}

TEST(WriterTest, ALimitChangeAppliesFromTheNextLine) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto w = Writer::New(dir.path(), 2, clock);
  // With CR LF this makes 1048678 bytes, already over the coming 1 MiB limit. Lowering the limit
  // does not rotate by itself; the check made for "b" does.
  w->WriteLine(std::string(1048576 + 100, 'a'));  // fits 2 MiB
  w->SetMaxMB(1);
  EXPECT_EQ(names(dir.path()).size(), 1u);  // the current file stays
  w->WriteLine("b");
  w->Close();
  EXPECT_EQ(names(dir.path()).size(), 2u);
}

TEST(WriterTest, BufferedLinesSurviveTheWritersEnd) {
  testing::TempDir dir;
  testing::FakeClock clock;
  {
    auto w = Writer::New(dir.path(), 10, clock);
    w->WriteLine("kept");
  }
  // The destructor has to write the line out by itself. Advancing past the flush time shows that
  // no leftover timer disturbs the result.
  clock.advance(seconds(2));  // nothing left to touch
  const auto files = names(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readAll(dir.path() / files[0]), "kept\r\n");
}

TEST(WriterTest, LinesAroundTheBufferSizeStayWhole) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto w = Writer::New(dir.path(), 10, clock);
  std::string want;
  // The lengths aim at the buffer's edges. 32766 plus CR LF fills it exactly, so the 5-byte line
  // first forces a write. 32775 then meets 7 buffered bytes: 32761 top up the buffer, which is
  // written, and 14 start the next one.
  for (std::size_t n : {Writer::kBufferBytes - 2, std::size_t{5}, Writer::kBufferBytes + 7, std::size_t{0},
                        Writer::kBufferBytes / 2, Writer::kBufferBytes - 1}) {
    const std::string line(n, static_cast<char>('a' + n % 26));
    w->WriteLine(line);
    want += line + "\r\n";
  }
  w->Close();
  const auto files = names(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readAll(dir.path() / files[0]), want);
}

TEST(WriterTest, AFolderThatCannotBeMadeDropsTheLineUntilItCan) {
  testing::TempDir dir;
  testing::FakeClock clock;
  const fs::path logs = dir.path() / "config" / "logs";
  fs::create_directories(dir.path() / "config");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // writer meets it. mkdir then reports an existing entry, but it is no folder, and the open
  // fails.
  std::ofstream(logs) << "a file in the way";
  auto w = Writer::New(logs, 10, clock);
  w->WriteLine("dropped");
  // Closing with no file open does nothing; the writer stays usable.
  w->Close();
  fs::remove(logs);
  w->WriteLine("kept");
  w->Close();
  const auto files = names(logs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readAll(logs / files[0]), "kept\r\n");
#ifndef _WIN32  // Windows folders have no mode bits
  // Mode 0755 has no write bit for others, and a umask can only take bits away, so this holds
  // under any umask.
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::others_write, fs::perms::none);
#endif
}

TEST(WriterTest, LinesFromManyThreadsNeverInterleave) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto w = Writer::New(dir.path(), 10, clock);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  {
    // The jthreads join when this block ends, so each line has been handed over before Close
    // writes out the rest.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int n = 0; n < kLines; ++n) w->WriteLine(fmt::format("{}:{}:{}", t, n, std::string(100 + n, 'z')));
      });
    }
    // Runs flushes from another thread while lines are being added, so both compete for the
    // writer's lock.
    threads.emplace_back([&clock] {
      for (int n = 0; n < 50; ++n) clock.advance(seconds(1));
    });
  }
  w->Close();
  const auto files = names(dir.path());
  // The 1200 lines come to roughly 300 KB, far below 10 MiB, so no rotation splits them.
  ASSERT_EQ(files.size(), 1u);
  std::istringstream in(readAll(dir.path() / files[0]));
  std::string line;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    // getline removes the LF and leaves the CR, which the full comparison below expects too.
    ASSERT_TRUE(line.ends_with('\r'));
    int t = 0;
    int n = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d:%d:", &t, &n), 2) << line;
    // Threads may mix in any order, but the lines of one thread must come in sequence; a lost or
    // doubled line breaks its count.
    ASSERT_EQ(n, next[t]++);
    EXPECT_EQ(line, fmt::format("{}:{}:{}\r", t, n, std::string(100 + n, 'z')));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace corvane::logfile
