// A program started as the user would start it: a normal window, no handles
// inherited. Only the core joins the kill-on-close job, so the copy outlives
// this program.
#include <windows.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/win/win_text.h"
#include "platform/process.h"

namespace corvane::platform {

int CurrentPid() { return static_cast<int>(GetCurrentProcessId()); }

std::vector<std::string> ProgramArgs(int, char**) {
  // The program name ends at the closing quote when it begins with one,
  // else at the first space or tab (it has no escapes); the rest is split
  // by the usual rules.
  const std::string line = common::win::narrow(GetCommandLineW());
  std::size_t i = 0;
  if (!line.empty() && line[0] == '"') {
    const auto close = line.find('"', 1);
    i = close == std::string::npos ? line.size() : close + 1;
  } else {
    i = line.find_first_of(" \t");
    if (i == std::string::npos) i = line.size();
  }
  return splitWindowsCommandLine(std::string_view(line).substr(i));
}

namespace {

// Starts exe with a normal window and no inherited handles; the caller owns
// the process handle.
common::Result<HANDLE> createProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                     const std::filesystem::path& dir) {
  std::vector<std::string> argv;
  argv.push_back(common::pathToUtf8(exe));
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring line = common::win::widen(windowsCommandLine(argv));
  const std::wstring app = exe.wstring();
  const std::wstring cwd = dir.wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    return common::fail(common::win::lastError("CreateProcess " + common::pathToUtf8(exe)));
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

common::Status StartProgram(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::filesystem::path& dir) {
  auto process = createProcess(exe, args, dir);
  if (!process) return common::fail(process.error());
  CloseHandle(*process);
  return {};
}

}  // namespace corvane::platform

namespace corvane::platform {

namespace {

class WinWatched final : public WatchedProgram {
 public:
  explicit WinWatched(HANDLE process) : process_(process) {}
  ~WinWatched() override { CloseHandle(process_); }
  WinWatched(const WinWatched&) = delete;
  WinWatched& operator=(const WinWatched&) = delete;
  bool ended() override { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE process_;
};

}  // namespace

common::Result<std::unique_ptr<WatchedProgram>> StartWatched(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args,
                                                             const std::filesystem::path& dir) {
  auto process = createProcess(exe, args, dir);
  if (!process) return common::fail(process.error());
  return std::make_unique<WinWatched>(*process);
}

}  // namespace corvane::platform
