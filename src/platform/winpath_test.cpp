#include "platform/winpath.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(WindowsPath, ReservedDeviceNames) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case cases[] = {
      {"CON", true},         {"con", true},        {"Prn", true},      {"AUX", true},         {"NUL", true},
      {"nul.txt", true},     {"NUL.tar.gz", true}, {"CON ", true},     {"CON .txt", true},    {"com1", true},
      {"COM9", true},        {"LPT1", true},       {"lpt9.log", true}, {"COM\u00b9", true},   {"LPT\u00b2", true},
      {"com\u00b3.x", true}, {"CONIN$", true},     {"conout$", true},  {"com1:stream", true}, {"NUL:", true},
      {"COM0", false},       {"LPT0", false},      {"COM10", false},   {"COM\u00b4", false},  {"CONSOLE", false},
      {"NULL", false},       {"AUXILIARY", false}, {" CON", false},    {"xCON", false},       {"CONIN", false},
      {"", false},           {".", false},         {"..", false},      {"rules.srs", false},  {"con-fig", false},
      {"nul_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isReservedWindowsName(c.name), c.reserved) << c.name;
}

TEST(WindowsPath, VolumeNames) {
  struct Case {
    const char* path;
    std::size_t len;
  };
  const Case cases[] = {
      {"C:", 2},
      {"c:\\x", 2},
      {"C:x", 2},
      {"1:x", 0},
      {"\\\\host\\share\\a", 12},
      {"//host/share", 12},
      {"\\\\host", 6},
      {"\\\\?\\C:\\a", 6},
      {"\\\\.\\pipe\\corvane", 8},
      {"\\\\?\\UNC\\host\\share\\a", 18},
      {"\\a", 0},
      {"a\\b", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsVolumeNameLength(c.path), c.len) << c.path;
}

TEST(WindowsPath, Clean) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a/b", "a\\b"},
      {"a\\\\b\\", "a\\b"},
      {"a\\.\\b", "a\\b"},
      {"a\\b\\..\\c", "a\\c"},
      {"a\\..", "."},
      {"..\\a", "..\\a"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\..\\a", "\\a"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:\\a\\..\\..", "C:\\"},
      {"c:/Program Files//Corvane/", "c:\\Program Files\\Corvane"},
      {"C:a\\..\\b", "C:b"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/a/../b", "\\\\host\\share\\b"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {"a:b", "a:b"},
      {"ab:c", ".\\ab:c"},
      {"x\\..\\a:b", ".\\a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.path), c.want) << c.path;
}

TEST(WindowsPath, Local) {
  struct Case {
    const char* path;
    bool local;
  };
  const Case cases[] = {
      {"rules.srs", true},     {"geo/cn.srs", true},
      {"a\\..\\b", true},      {"a/..", true},
      {"./a", true},           {"", false},
      {"..", false},           {"..\\a", false},
      {"a/../../b", false},    {"\\a", false},
      {"/a", false},           {"C:a", false},
      {"C:\\a", false},        {"\\\\host\\share\\a", false},
      {"a:stream", false},     {"NUL", false},
      {"dir\\con.txt", false}, {"COM1\\x", false},
      {"lpt\u00b9", false},    {"console.log", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalWindowsPath(c.path), c.local) << c.path;
}

}  // namespace
}  // namespace corvane::platform
