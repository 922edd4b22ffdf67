#pragma once
// Test helpers of the application: a program folder whose core executable
// is the stand-in core behind a small script (it records each core's process
// id, counts starts and sets the stand-in's fault switches), a fake clock,
// and the system proxy over an in-memory connection table and a registry
// in a file, so tests read what the program set.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/ops_testing.h"
#include "common/files.h"
#include "core/process.h"
#include "platform/registry.h"
#include "store/profiles.h"
#include "store/store.h"
#include "sys/proxy.h"
#include "sys/recording_inet.h"
#include "testing/fake_clock.h"
#include "testing/process_probe.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane::app::testing {

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a process to end; the limit is a give-up for a broken build,
// never reached by a working one however slow the machine.
inline bool waitGone(int pid) {
  using namespace std::chrono_literals;
  return corvane::testing::waitProcessGone(pid, 60s);
}

// Waits until pred holds; the limit is a give-up for a broken build.
template <class Pred>
bool waitUntil(Pred pred) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Moves the fake clock on in small steps until pred holds, so a task that
// arms its timer at any moment is woken; the limit is a give-up for a
// broken build.
template <class Pred>
bool advanceUntil(corvane::testing::FakeClock& clock, Pred pred) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    clock.advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ProgramFolder {
 public:
  ProgramFolder()
      : registry_(dir_.path() / "registry"),
        proxy_(inet_, registry_,
               [this]() -> common::Result<std::filesystem::path> { return dir_.path() / "corvane"; }) {}

  const std::filesystem::path& path() const { return dir_.path(); }
  corvane::testing::FakeClock& clock() { return clock_; }
  sys::RecordingInet& inet() { return inet_; }
  platform::JsonFileRegistry& registry() { return registry_; }

  // The core executable: the stand-in with these switches, after printing
  // an optional first line.
  void writeCore(const std::vector<std::string>& env = {}, const std::string& firstLine = "") {
    std::string script = "#!/bin/sh\necho $$ >> '" + (path() / "core.pids").string() + "'\n";
    script += "export STANDIN_START_COUNT_FILE='" + (path() / "starts").string() + "'\n";
    for (const auto& e : env) script += "export " + e + "\n";
    if (!firstLine.empty()) script += "echo '" + firstLine + "'\n";
    script += "exec '" + std::string(corvane::testing::kStandinCorePath) + "' \"$@\"\n";
    std::filesystem::create_directories(path() / "core");
    ASSERT_TRUE(common::writeFile(path() / "core" / "sing-box", script, 0755));
  }
  void resetStarts() { std::filesystem::remove(path() / "starts"); }

  // App options for this folder: its clock and system proxy, not elevated.
  AppOptions options() {
    AppOptions o;
    o.baseDir = path();
    o.clock = &clock_;
    o.systemProxy = &proxy_;
    o.isElevated = [] { return false; };
    return o;
  }

  // Cores started so far.
  int starts() const { return std::atoi(readText(path() / "starts").c_str()); }
  std::vector<int> corePids() const {
    std::vector<int> out;
    std::istringstream in(readText(path() / "core.pids"));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  // Every core started here has ended.
  bool noCoreLeft() const {
    for (int pid : corePids()) {
      if (!waitGone(pid)) return false;
    }
    return true;
  }

  // The LAN's proxy server while one is switched on, else "".
  std::string lanProxy() const {
    auto lan = inet_.Get(std::nullopt);
    return (lan.flags & sys::kProxyTypeProxy) ? lan.server : "";
  }

 private:
  corvane::testing::TempDir dir_;
  corvane::testing::FakeClock clock_;
  sys::RecordingInet inet_;
  platform::JsonFileRegistry registry_;
  sys::SystemProxy proxy_;
};

}  // namespace corvane::app::testing
