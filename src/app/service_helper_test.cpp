/*
 * Drives serviceHelper in this process with its install, uninstall and task-removal steps replaced
 * by recording lambdas. The checks compare the exit code, the steps taken in their order, and the
 * text left in the result file. Each case starts from a new Recorder, so the calls of one case
 * cannot show up in the next. The result files lie in a temporary folder, where the last test puts
 * symbolic links in their place.
 */
#include "app/service_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

// The copy's environment, recording what it was asked to do.
struct Recorder {
  // The lambdas capture this, so the recorder must outlive the environment; the tests keep it as a
  // local for the whole call.
  ServiceHelperEnv env() {
    ServiceHelperEnv e;
    e.source = "/opt/Corvane/core";
    e.install = [this](const std::filesystem::path& source, std::string_view sid, std::string_view version) {
      calls.push_back("install " + source.string() + " " + std::string(sid) + " " + std::string(version));
      return installResult;
    };
    e.uninstall = [this] {
      calls.push_back("uninstall");
      return common::Status{};
    };
    e.deleteAutoStartTask = [this] { calls.push_back("delete task"); };
    return e;
  }
  std::vector<std::string> calls;
  common::Status installResult;
};

TEST(ServiceHelperTest, TheLastOperationCountsAndItsErrorGoesIntoTheResultFile) {
  corvane::testing::TempDir tmp;
  const auto file = tmp.file("service-result.txt");
  // The path is quoted the way ServiceOps passes it. No command line is split here, so the quotes
  // reach serviceHelper and trimQuotes has to take them off.
  const std::string result = "--result=\"" + file.string() + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool installFails;
    int code;
    std::vector<std::string> calls;
    const char* written;  // nullptr: no result file
  };
  // In "last wins" the second operation overwrites the first, so install is not called at all. In
  // "neither" the operation stays empty and run() ends at its last line, "unknown operation". A
  // failed install must also leave the autostart task alone, hence no "delete task" there.
  const Case cases[] = {
      {"install",
       {"--service-install", "--user=S-1-5-21-1-2-3-1001", result},
       false,
       0,
       {"install /opt/Corvane/core S-1-5-21-1-2-3-1001 2.6.4", "delete task"},
       nullptr},
      {"install fails",
       {"--service-install", "--user=S-1-5-21-1-2-3-1001", result},
       true,
       1,
       {"install /opt/Corvane/core S-1-5-21-1-2-3-1001 2.6.4"},
       "copy: disk full"},
      {"last wins", {"--service-install", "--service-uninstall", result}, false, 0, {"uninstall"}, nullptr},
      {"neither", {result}, false, 1, {}, "unknown operation"},
      {"no result file",
       {"--service-install", "--user=S-1-5-21-1-2-3-1001"},
       true,
       1,
       {"install /opt/Corvane/core S-1-5-21-1-2-3-1001 2.6.4"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result file is created new or not at all, so one left by the previous case would block
    // the write and keep its old text.
    std::filesystem::remove(file);
    Recorder r;
    if (c.installFails) r.installResult = common::fail("copy: disk full");
    EXPECT_EQ(serviceHelper(c.args, r.env()), c.code);
    EXPECT_EQ(r.calls, c.calls);
    if (c.written) {
      EXPECT_EQ(*common::readFile(file), c.written);
      EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}

TEST(ServiceHelperTest, UserMustBeASidInItsWrittenForm) {
  corvane::testing::TempDir tmp;
  const auto file = tmp.file("service-result.txt");
  // Among the broken forms, 4294967296 is 2^32, one more than a 32-bit part can hold, and 021 has
  // a leading zero. The empty text is what the helper also sees when --user= is missing.
  for (const char* user : {"", "S-1-5-21-1-2-3-1001)(A;;GA;;;WD)", "s-1-5-21-1001", "S-1-5", "S-1-5-021-1001",
                           "S-1-5-21-4294967296", " S-1-5-21-1001", "S-1-5-21-1001\n", "WD"}) {
    SCOPED_TRACE(user);
    std::filesystem::remove(file);
    Recorder r;
    EXPECT_EQ(serviceHelper({"--service-install", std::string("--user=") + user, "--result=" + file.string()}, r.env()),
              1);
    // The check comes before env.install, so a refused SID leaves no step recorded.
    EXPECT_TRUE(r.calls.empty());
    auto written = common::readFile(file);
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->starts_with("--user= is not a user SID: ")) << *written;
  }
}

TEST(ServiceHelperTest, APlantedLinkAtTheResultFileIsNeverFollowed) {
  corvane::testing::TempDir tmp;
  const auto target = tmp.file("precious");
  const auto missing = tmp.file("created-through-link");
  ASSERT_TRUE(common::writeFile(target, "keep"));
  for (const auto& [name, to] : {std::pair{"to a file", target}, std::pair{"to nothing", missing}}) {
    SCOPED_TRACE(name);
    const auto link = tmp.file(std::string("result-") + name);
    std::filesystem::create_symlink(to, link);
    Recorder r;
    // The last operation is an install with the bad SID "x", so there is an error to write. The
    // write then fails on the link, and the exit code stays 1.
    EXPECT_EQ(
        serviceHelper({"--service-uninstall", "--service-install", "--user=x", "--result=" + link.string()}, r.env()),
        1);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), to);
  }
  EXPECT_EQ(*common::readFile(target), "keep");
  // Creating the file through the dangling link would have made this target appear.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace corvane::app
