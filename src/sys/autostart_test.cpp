#include "sys/autostart.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/files.h"
#include "common/utf8.h"
#include "platform/registry.h"
#include "sys/autostart_testing.h"
#include "sys/task_tool_standin.h"
#include "sys/task_xml.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace corvane::sys {
namespace {

using corvane::testing::Failed;
using corvane::testing::FailedWithMessage;
using corvane::testing::Succeeded;

// The tool stand-in with a switch that makes one of its commands fail as
// the real tool may.
class FaultyTool final : public TaskTool {
 public:
  explicit FaultyTool(std::filesystem::path folder) : inner_(std::move(folder)) {}
  platform::CommandOutput Run(const std::vector<std::string>& args) override {
    // Recorded before the failure check, so a refused command is listed too. Only the first
    // argument is kept, and args must not be empty.
    calls.push_back(args.front());
    // The blank line breaks around the text matter: AutoStart must report only "ERROR: Access is
    // denied.", with them trimmed off.
    if (args.front() == failing) return {"\r\nERROR: Access is denied.\r\n", common::fail("exit status 1")};
    return inner_.Run(args);
  }
  // Compared with the whole first argument; while it is empty, ordinary commands go through to the
  // inner tool.
  std::string failing;  // "/Create", "/Delete"...
  std::vector<std::string> calls;

 private:
  FolderTaskTool inner_;
};

class AutoStartTest : public ::testing::Test {
 protected:
  // The pointers and the lambdas' captured this refer to the fixture, so exe_ and elevated_ are
  // read at each call and a test can change them after autostart_ is built.
  AutoStartEnv env() {
    AutoStartEnv e;
    e.registry = &registry_;
    e.tasks = &tool_;
    e.exePath = [this]() -> common::Result<std::filesystem::path> {
      if (exe_.empty()) return common::fail("no executable");
      return exe_;
    };
    e.currentUser = [] { return common::Result<std::string>("PC\\alice"); };
    e.tempDir = [] { return common::pathFromUtf8("D:/Scratch/Tmp"); };
    // Ignores the folder it is asked for and writes into temp_. That lets tempDir name a Windows
    // path that exists only as text for the place checks, while the task files land where
    // taskFilesLeft looks.
    e.holdNewFile = [this](const std::filesystem::path&, std::string_view bytes) {
      return detail::systemHoldNewFile(temp_.path(), bytes);
    };
    e.removableDrive = [](std::string_view root) { return root == "E:\\"; };
    e.elevated = [this] { return elevated_; };
    return e;
  }

  std::optional<std::string> runValue() { return testing::runValue(registry_); }
  void setDisabledMark(std::string_view bytes) { testing::setDisabledMark(registry_, bytes); }
  bool hasDisabledMark() { return testing::hasDisabledMark(registry_); }
  bool taskFilesLeft() {
    for (const auto& e : std::filesystem::directory_iterator(temp_.path())) {
      if (e.path().filename().string().starts_with("corvane-task-")) return true;
    }
    return false;
  }

  corvane::testing::TempDir dir_;
  corvane::testing::TempDir temp_;
  platform::JsonFileRegistry registry_{dir_.file("registry")};
  FaultyTool tool_{dir_.file("tasks")};
  std::filesystem::path exe_ = common::pathFromUtf8("C:/Programs/Corvane/corvane.exe");
  bool elevated_ = false;
  // Must stay the last member: env() hands it pointers to the members above, which have to be
  // built before it and destroyed after it.
  AutoStart autostart_{env()};
};

TEST_F(AutoStartTest, RunValueWrittenReadAndRemoved) {
  // The odd first byte marks the entry as switched off before it exists, so SetAutoStart has a
  // stale mark to clear.
  setDisabledMark("\x03");
  ASSERT_THAT(autostart_.SetAutoStart("run"), Succeeded());
  EXPECT_EQ(runValue(), "\"C:/Programs/Corvane/corvane.exe\" --minimized");
  EXPECT_FALSE(hasDisabledMark());  // a new entry starts switched on
  // Choosing the Run value also asks the tool to remove the task, even when there is none, so that
  // two entries do not start the program.
  EXPECT_EQ(tool_.calls, std::vector<std::string>{"/Delete"});
  // The path comes back without its quotes and without --minimized; a Run value names no user.
  EXPECT_EQ(autostart_.GetAutoStart(), (AutoStartEntry{"run", "C:/Programs/Corvane/corvane.exe", false, ""}));

  ASSERT_THAT(autostart_.SetAutoStart(""), Succeeded());
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_EQ(autostart_.GetAutoStart(), AutoStartEntry{});
  // Nothing left to remove is no failure either.
  EXPECT_THAT(autostart_.SetAutoStart("none"), Succeeded());
}

TEST_F(AutoStartTest, DisabledMarkByTheFirstBytesLowBit) {
  ASSERT_THAT(autostart_.SetAutoStart("run"), Succeeded());
  using namespace std::string_literals;  // the marks' zero bytes count
  struct Case {
    // A std::string rather than a char pointer, so that zero bytes and the length survive.
    std::string mark;
    bool disabled;
  };
  // Only bit 0 of the first byte decides: 0x03 and 0x01 are odd and mean disabled, 0x02 is even
  // and does not. In "\x02\x01" the odd second byte is ignored, and an empty mark counts as
  // enabled.
  const Case cases[] = {
      {"\x03\0\0\0"s, true}, {"\x01"s, true}, {"\x02\0\0\0"s, false},
      {"\x02\x01"s, false},  {""s, false},    {"\0\x01"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.mark));
    setDisabledMark(c.mark);
    EXPECT_EQ(autostart_.GetAutoStart().disabled, c.disabled);
  }
  // Repairing removes the effect of the mark but keeps the Run value itself.
  setDisabledMark("\x03");
  ASSERT_THAT(autostart_.RepairAutoStart(), Succeeded());
  EXPECT_FALSE(autostart_.GetAutoStart().disabled);
  EXPECT_TRUE(runValue());
  // Nothing to repair is success.
  EXPECT_THAT(autostart_.RepairAutoStart(), Succeeded());
}

TEST_F(AutoStartTest, RunValueWrittenByHandReadsItsProgram) {
  // Without quotes the path ends after ".exe" in any letter case. The outer spaces go, while the
  // spelling and the backslashes stay as written.
  testing::setRunValue(registry_, "  D:\\Tools\\Corvane.EXE -minimized ");
  EXPECT_EQ(autostart_.GetAutoStart(), (AutoStartEntry{"run", "D:\\Tools\\Corvane.EXE", false, ""}));
}

TEST_F(AutoStartTest, TaskNeedsAdministratorRightsAndReplacesTheRunValue) {
  ASSERT_THAT(autostart_.SetAutoStart("run"), Succeeded());
  // The rights are checked before anything is removed, so the refused switch leaves the earlier
  // Run value in force.
  EXPECT_THAT(autostart_.SetAutoStart("task"), FailedWithMessage("administrator rights required"));
  EXPECT_TRUE(runValue());

  elevated_ = true;
  ASSERT_THAT(autostart_.SetAutoStart("task"), Succeeded());
  EXPECT_EQ(runValue(), std::nullopt);
  // The document reaches the tool through a temporary file, which must be gone after success and,
  // further down, after a refusal.
  EXPECT_FALSE(taskFilesLeft());
  EXPECT_EQ(autostart_.GetAutoStart(), (AutoStartEntry{"task", "C:/Programs/Corvane/corvane.exe", false, "PC\\alice"}));

  // The tool's refusal is the error, in its own words; the task stays.
  tool_.failing = "/Create";
  EXPECT_THAT(autostart_.SetAutoStart("task"), FailedWithMessage("ERROR: Access is denied."));
  EXPECT_FALSE(taskFilesLeft());
  EXPECT_EQ(autostart_.GetAutoStart().method, "task");
}

// Deleting the task is best effort when another method is chosen: the tool's refusal does not fail
// the call. The surviving task then hides the new Run value from GetAutoStart, and clearing the
// entry still removes that value.
TEST_F(AutoStartTest, TaskThatCannotBeDeletedStaysBesideANewRunValue) {
  elevated_ = true;
  ASSERT_THAT(autostart_.SetAutoStart("task"), Succeeded());
  elevated_ = false;
  tool_.failing = "/Delete";
  ASSERT_THAT(autostart_.SetAutoStart("run"), Succeeded());
  EXPECT_TRUE(runValue());
  EXPECT_EQ(autostart_.GetAutoStart().method, "task");  // the task wins
  EXPECT_THAT(autostart_.SetAutoStart(""), Succeeded());
  EXPECT_EQ(runValue(), std::nullopt);
}

TEST_F(AutoStartTest, TaskWithoutAProgramLeavesTheRunValueToBeRead) {
  ASSERT_THAT(autostart_.SetAutoStart("run"), Succeeded());
  std::filesystem::create_directories(dir_.file("tasks"));
  // An empty Actions element names no program, so this task is passed over instead of being
  // reported with an empty path.
  ASSERT_TRUE(common::writeFile(dir_.file("tasks/Corvane.xml"), "<Task><Actions/></Task>"));
  EXPECT_EQ(autostart_.GetAutoStart().method, "run");
}

// The program path is resolved before any change, so even a removal fails without it and the tool
// is not called. SameExe answers false when there is no own path to compare with.
TEST_F(AutoStartTest, NoExecutableNoChange) {
  exe_.clear();
  EXPECT_THAT(autostart_.SetAutoStart("run"), FailedWithMessage("no executable"));
  EXPECT_THAT(autostart_.SetAutoStart(""), Failed());
  EXPECT_TRUE(tool_.calls.empty());
  EXPECT_FALSE(autostart_.SameExe("C:/Programs/Corvane/corvane.exe"));
}

TEST(TaskDocumentTest, BytesForAnAccountAndPathWithSpecialsAndNonAsciiLetters) {
  // Holds the five characters XML escapes (&, <, >, ' and ") beside letters outside ASCII, to show
  // that the first are escaped and the second are written as they are.
  const std::filesystem::path exe = common::pathFromUtf8("C:/Ünï & <Co>/Ç'\"/corvane.exe");
  const std::string text = taskDocumentText("PC\\Zoë&<x>", exe);
  // The command keeps plain quotes around the escaped path, since a path with spaces needs them;
  // the working folder is the parent path and takes none. The account appears twice, for the
  // trigger and for the principal.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
            "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
            "  <RegistrationInfo>\n"
            "    <Description>Corvane</Description>\n"
            "  </RegistrationInfo>\n"
            "  <Triggers>\n"
            "    <LogonTrigger>\n"
            "      <Enabled>true</Enabled>\n"
            "      <UserId>PC\\Zoë&amp;&lt;x&gt;</UserId>\n"
            "      <Delay>PT3S</Delay>\n"
            "    </LogonTrigger>\n"
            "  </Triggers>\n"
            "  <Principals>\n"
            "    <Principal id=\"Author\">\n"
            "      <UserId>PC\\Zoë&amp;&lt;x&gt;</UserId>\n"
            "      <LogonType>InteractiveToken</LogonType>\n"
            "      <RunLevel>HighestAvailable</RunLevel>\n"
            "    </Principal>\n"
            "  </Principals>\n"
            "  <Settings>\n"
            "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
            "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
            "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
            "    <AllowHardTerminate>true</AllowHardTerminate>\n"
            "    <StartWhenAvailable>false</StartWhenAvailable>\n"
            "    <IdleSettings>\n"
            "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
            "      <RestartOnIdle>false</RestartOnIdle>\n"
            "    </IdleSettings>\n"
            "    <Enabled>true</Enabled>\n"
            "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
            "    <Priority>4</Priority>\n"
            "  </Settings>\n"
            "  <Actions Context=\"Author\">\n"
            "    <Exec>\n"
            "      <Command>\"C:/Ünï &amp; &lt;Co&gt;/Ç&#39;&#34;/corvane.exe\"</Command>\n"
            "      <Arguments>--minimized</Arguments>\n"
            "      <WorkingDirectory>C:/Ünï &amp; &lt;Co&gt;/Ç&#39;&#34;</WorkingDirectory>\n"
            "    </Exec>\n"
            "  </Actions>\n"
            "</Task>");

  const std::string bytes = taskDocument("PC\\Zoë&<x>", exe);
  // Two bytes of byte order mark, then two for each UTF-16 unit.
  ASSERT_EQ(bytes.size(), 2 + 2 * common::toUtf16(text).size());
  // FF FE marks little-endian, so "<?" follows as 3C 00 3F 00. The explicit length 6 keeps the
  // zero bytes in the literal.
  EXPECT_EQ(bytes.substr(0, 6), std::string("\xFF\xFE<\0?\0", 6));
  // "Ü" (U+00DC) as its one little-endian unit.
  const auto at = bytes.find(std::string("C\0:\0/\0", 6));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.substr(at + 6, 2), std::string("\xDC\0", 2));
  EXPECT_NE(bytes.back(), '\n');

  // Read back as the tool prints it, the command is the path again.
  auto back = readTaskQuery(bytes, nullptr);
  ASSERT_TRUE(back);
  // The path contains a quote of its own, so only the outer pair may come off; stopping at the
  // first inner quote would give "C:/Ünï & <Co>/Ç'".
  EXPECT_EQ(back->command, common::pathToUtf8(exe));
  EXPECT_EQ(back->user, "PC\\Zoë&<x>");
}

TEST(CommandPathTest, Table) {
  struct Case {
    const char* value;
    const char* want;
  };
  // A closed pair of quotes yields what it encloses. Otherwise the trimmed text is cut after its
  // first ".exe", so "C:\a.exe.dir\x.exe" gives "C:\a.exe". An unclosed quote stays in the result,
  // and text without ".exe" is returned whole.
  const Case cases[] = {
      {"\"C:\\A b\\corvane.exe\" --minimized", "C:\\A b\\corvane.exe"},
      {"  C:\\Tools\\Corvane.EXE --minimized ", "C:\\Tools\\Corvane.EXE"},
      {"C:\\a.exe.dir\\x.exe", "C:\\a.exe"},
      // A letter whose lower case is longer does not move the cut.
      {"C:\\İİ\\corvane.exe -m", "C:\\İİ\\corvane.exe"},
      {"\"C:\\open quote.exe", "\"C:\\open quote.exe"},
      {"  C:\\tool\\run  ", "C:\\tool\\run"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(commandPath(c.value), c.want) << c.value;
}

TEST_F(AutoStartTest, SameExeUserAndUnsteadyPlaces) {
  // Paths compare as the same place whatever their letter case, slash direction, trailing
  // separator or "." and ".." steps; an empty path matches nothing.
  EXPECT_TRUE(autostart_.SameExe("C:/Programs/Corvane/corvane.exe"));
  EXPECT_TRUE(autostart_.SameExe("c:\\programs\\CORVANE\\corvane.exe"));
  EXPECT_TRUE(autostart_.SameExe("C:\\Programs\\Corvane\\corvane.exe\\"));
  EXPECT_TRUE(autostart_.SameExe("C:\\Programs\\x\\..\\Corvane\\.\\corvane.exe"));
  EXPECT_FALSE(autostart_.SameExe("D:\\Corvane\\corvane.exe"));
  EXPECT_FALSE(autostart_.SameExe(""));

  struct UserCase {
    const char* account;
    bool same;
  };
  // The current user is PC\alice. Only the name after the backslash is compared, in any letter
  // case, so OTHER\Alice matches; an entry without an account fits everyone.
  const UserCase users[] = {{"", true},      {"PC\\alice", true}, {"pc\\ALICE", true}, {"OTHER\\Alice", true},
                            {"alice", true}, {"PC\\bob", false},  {"bob", false}};
  for (const auto& u : users) EXPECT_EQ(autostart_.SameUser(u.account), u.same) << u.account;

  // Written with backslashes although tempDir answers with forward ones, so the match must treat
  // both as separators.
  const std::string temp = "D:\\Scratch\\Tmp";
  struct PlaceCase {
    std::string path;
    const char* want;
  };
  // The temp check comes before the removable one, and any user's AppData\Local\Temp counts, not
  // just the folder tempDir names. The match must end at a separator, or "Tmpx" would pass for
  // "Tmp". An empty answer means a steady place.
  const PlaceCase places[] = {
      {temp + "/corvane.exe", "temp"},
      {temp + "/sub/dir/corvane.exe", "temp"},
      {"C:\\Users\\bob\\AppData\\Local\\Temp\\x\\corvane.exe", "temp"},
      {"E:\\Users\\bob\\appdata\\local\\temp\\corvane.exe", "temp"},  // also on a removable drive
      {"E:\\Corvane\\corvane.exe", "removable"},
      {"C:\\Corvane\\corvane.exe", ""},
      {temp + "x/corvane.exe", ""},  // a sibling whose name begins like it
  };
  for (const auto& p : places) EXPECT_EQ(autostart_.UnsteadyPath(p.path), p.want) << p.path;
}

}  // namespace
}  // namespace corvane::sys
