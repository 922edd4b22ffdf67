// The log-on sessions of Windows: the terminal-services session list, the
// user token of a session, the user's shell, and a process started as the
// user on the interactive desktop.
#include <windows.h>
// (after windows.h)
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <vector>

#include "common/files.h"
#include "common/win/os_error.h"
#include "common/win/win_text.h"
#include "service/sessions.h"
#include "service/win/token_sid.h"

namespace corvane::service {
namespace {

using OwnedHandle = common::detail::FileHandle;

// Owns the token handle and closes it with the object; get() only lends it.
class WinToken final : public UserToken {
 public:
  explicit WinToken(HANDLE token) : token_(token) {}
  common::Result<std::string> sid() const override { return tokenSID(token_.get()); }
  // Joins the two halves of the log-on's id into one number: a high part of 1 and a low part of
  // 0x3E7 give 0x1000003E7. Zero means the token could not be read.
  std::uint64_t logonID() const override {
    TOKEN_STATISTICS stats{};
    DWORD size = 0;
    if (!GetTokenInformation(token_.get(), TokenStatistics, &stats, sizeof stats, &size)) return 0;
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(stats.AuthenticationId.HighPart)) << 32) |
           stats.AuthenticationId.LowPart;
  }
  HANDLE get() const { return token_.get(); }

 private:
  OwnedHandle token_;
};

// An environment block made for a user; destroyed with the object.
class EnvironmentBlock {
 public:
  ~EnvironmentBlock() {
    if (block_) DestroyEnvironmentBlock(block_);
  }
  // For one fill only: a second block written through this pointer would replace the first without
  // destroying it.
  void** out() { return &block_; }
  void* get() const { return block_; }

 private:
  void* block_ = nullptr;
};

class WinSessions final : public SessionProvider {
 public:
  // Lists sessions in every state, with the flag true just for active ones; a disconnected session
  // is still in the list. The entries are copied before the system's array is freed.
  common::Result<std::vector<SessionInfo>> sessions() override {
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
      return std::unexpected(common::win::lastError("WTSEnumerateSessions"));
    }
    std::vector<SessionInfo> out;
    for (DWORD i = 0; i < count; ++i) out.push_back(SessionInfo{info[i].SessionId, info[i].State == WTSActive});
    WTSFreeMemory(info);
    return out;
  }

  // Windows grants this call to LocalSystem, not to ordinary administrators. A session nobody is
  // logged on to gives an error, not an empty token.
  common::Result<std::unique_ptr<UserToken>> userToken(std::uint32_t session) override {
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(session, &token)) return std::unexpected(common::win::lastError("WTSQueryUserToken"));
    return std::unique_ptr<UserToken>(new WinToken(token));
  }

  bool explorerIn(std::uint32_t session) override {
    OwnedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // With no snapshot the answer is unknown, and unknown counts as present.
    if (!snap.valid()) return true;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snap.get(), &entry); more; more = Process32NextW(snap.get(), &entry)) {
      if (CompareStringOrdinal(entry.szExeFile, -1, L"explorer.exe", -1, TRUE) != CSTR_EQUAL) continue;
      DWORD in = 0;
      // A process may have ended since the snapshot; its session lookup then fails and the search
      // goes on.
      if (ProcessIdToSessionId(entry.th32ProcessID, &in) && in == session) return true;
    }
    return false;
  }

  // The token must be one that userToken() made, since the cast to WinToken is not checked at run
  // time.
  common::Status startAs(const UserToken& token, const std::filesystem::path& program, std::string_view args) override {
    const std::wstring app = program.wstring();
    // Checked first so that a missing program gives an error that names its path.
    if (GetFileAttributesW(app.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return std::unexpected(common::detail::pathError("GetFileAttributes", program, GetLastError()));
    }
    HANDLE user = static_cast<const WinToken&>(token).get();
    // The user's own environment, none of the service's.
    EnvironmentBlock env;
    if (!CreateEnvironmentBlock(env.out(), user, FALSE)) {
      return std::unexpected(common::win::lastError("CreateEnvironmentBlock"));
    }
    // CreateProcessAsUserW may write into the command line and the desktop
    // name: both are buffers of our own.
    std::wstring cmdline = L"\"" + app + L"\" " + common::win::widen(args);
    // The quotes keep a path with spaces together as the first argument: C:\My Apps\a.exe with -x
    // becomes "C:\My Apps\a.exe" -x. The copy needs its own terminator, as the iterators leave it
    // out.
    std::vector<wchar_t> cmd(cmdline.begin(), cmdline.end());
    cmd.push_back(L'\0');
    // The interactive desktop of the user's session; with none named, the program would inherit
    // the service's own.
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    const std::wstring dir = program.parent_path().wstring();
    // The Unicode flag is required because the environment block holds wide characters. Handles
    // are not inherited, so none of the service's reach the user's process. A program path without
    // a folder passes null and so starts in the service's current directory.
    if (!CreateProcessAsUserW(user, app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                              CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, env.get(),
                              dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
      return std::unexpected(common::win::lastError("CreateProcessAsUser"));
    }
    // The service does not watch the program.
    CloseHandle(pi.hThread);
    // Closing these handles does not end the process; keeping them would leak two for each start.
    CloseHandle(pi.hProcess);
    return {};
  }
};

}  // namespace

std::shared_ptr<SessionProvider> defaultSessionProvider() { return std::make_shared<WinSessions>(); }

}  // namespace corvane::service
