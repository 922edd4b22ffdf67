#pragma once
// The program entry's decisions: which switches make the process one that
// does a single job and exits (installing the service, applying an update,
// restoring the system proxy at log-on), and which shape the desktop run
// (--minimized, --reconnect, --wait-parent=). The jobs themselves come in
// through EntryHooks, so the order of evaluation is tested here and
// apps/corvane/main.cpp only wires the real ones.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace corvane::app {

// The updater's job: --apply-update= with --install-dir= and --old-version=.
struct UpdateApply {
  std::string package;
  std::string installDir;
  std::string oldVersion;
  friend bool operator==(const UpdateApply&, const UpdateApply&) = default;
};

// The command line as the entry reads it.
struct CommandLine {
  // --service-install or --service-uninstall anywhere.
  bool serviceHelper = false;
  // --apply-update= (the first one).
  std::optional<UpdateApply> applyUpdate;
  // The process of the first --wait-parent= whose value is a process id;
  // the updater waits for it.
  std::optional<int> updateWaitPid;
  // Walking the arguments in order up to --restore-proxy=: the processes to
  // wait for, in order, and the two flags.
  std::vector<int> waitPids;
  bool minimized = false;
  bool reconnect = false;
  // --restore-proxy=: the address; later arguments are not looked at.
  std::optional<std::string> restoreProxy;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// A process id as --wait-parent= takes it: only decimal digits, 1 to
// 2147483647; anything else is ignored.
std::optional<int> parsePid(std::string_view text);

CommandLine parseCommandLine(const std::vector<std::string>& args);

struct EntryHooks {
  // The elevated copy that installs or removes the service; its exit code.
  std::function<int(const std::vector<std::string>& args)> serviceHelper;
  // The updater's apply step; wait() waits for the old copy first.
  std::function<common::Status(const UpdateApply& job, const std::function<void()>& wait)> applyUpdate;
  // Waits up to 10 s for the process to end.
  std::function<void(int pid)> waitPid;
  // The clean-up run at log-on.
  std::function<void(std::string_view addr)> restoreProxy;
  // The desktop run: translations, place table, window; its exit code.
  std::function<int(const CommandLine& cl)> runDesktop;
};

// Runs the entry's decisions in the order the program has always used and
// returns the process's exit code.
int runEntry(const std::vector<std::string>& args, const EntryHooks& hooks);

// Whether something accepts TCP connections at host:port within limit.
bool tcpListening(std::string_view addr, common::Duration limit);

// How long --restore-proxy= gives the old listener to answer.
inline constexpr auto kRestoreProbe = std::chrono::milliseconds(300);

}  // namespace corvane::app
