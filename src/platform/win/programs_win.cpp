// Running programs on Windows: a Toolhelp process snapshot.
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "common/win/win_text.h"
#include "platform/programs.h"

namespace corvane::platform {
namespace {

// Gives an empty string when the process has ended or may not be queried, so one such process does
// not fail the whole listing.
std::string imagePath(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  std::vector<wchar_t> buf(32768);
  // Goes in as the buffer's capacity and comes back as the path's length without the terminator.
  DWORD n = static_cast<DWORD>(buf.size());
  BOOL ok = QueryFullProcessImageNameW(h, 0, buf.data(), &n);
  CloseHandle(h);
  if (!ok) return {};
  return common::win::narrow(std::wstring_view(buf.data(), n));
}

}  // namespace

common::Result<std::vector<RunningProgram>> RunningPrograms() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return common::fail(common::win::lastError("CreateToolhelp32Snapshot"));
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    processes.push_back({e.th32ProcessID, common::win::narrow(e.szExeFile)});
  }
  CloseHandle(snap);
  // The snapshot holds only file names, so imagePath goes along to supply full paths by process
  // id.
  return runningProgramsFrom(processes, imagePath, true);
}

}  // namespace corvane::platform
