// The Windows choices of the service's platform pieces: the service folder,
// user SIDs, and the named pipe and service control manager as defaults.
#include <windows.h>
// (after windows.h)
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include "common/files.h"
#include "common/win/os_error.h"
#include "common/win/win_text.h"
#include "service/install.h"
#include "service/win/token_sid.h"

namespace corvane::service {

// Any owned HANDLE: the file-handle owner closes it the same way.
using OwnedHandle = common::detail::FileHandle;

// Asks twice: the first call has no buffer and is expected to fail, but leaves the needed size, so
// only a size still at zero counts as an error there. The token stays the caller's to close.
common::Result<std::string> tokenSID(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::unexpected(common::win::lastError("GetTokenInformation"));
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return std::unexpected(common::win::lastError("GetTokenInformation"));
  }
  // The SID pointer inside this structure points into buf, so buf has to live until the SID has
  // been turned into text.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) {
    return std::unexpected(common::win::lastError("ConvertSidToStringSid"));
  }
  std::string sid = common::win::narrow(text);
  LocalFree(text);
  return sid;
}

// The pid is looked up at the time of the call, so the answer is for whichever process holds that
// id then.
common::Result<std::string> processSID(DWORD pid) {
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::unexpected(common::win::lastError("OpenProcess"));
  HANDLE token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
    return std::unexpected(common::win::lastError("OpenProcessToken"));
  }
  OwnedHandle owned(token);
  return tokenSID(token);
}

common::Result<std::string> CurrentUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return std::unexpected(common::win::lastError("OpenProcessToken"));
  }
  OwnedHandle owned(token);
  return tokenSID(token);
}

// Tries three sources in turn: the known folder, the ProgramFiles variable, then a fixed path, so
// the result is never empty.
std::filesystem::path Dir() {
  std::filesystem::path base;
  PWSTR known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &known)) && known && *known) {
    base = std::filesystem::path(known);
  }
  // Runs on failure too; freeing a null pointer does nothing.
  CoTaskMemFree(known);
  if (base.empty()) {
    wchar_t env[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableW(L"ProgramFiles", env, MAX_PATH + 1);
    // On success n excludes the terminator; when the buffer is too small it is the size needed,
    // terminator included. With MAX_PATH at 260, a value of 260 characters gives 260 and is kept,
    // while one of 261 gives 262 and is passed over. Zero means unset, empty or failed.
    if (n > 0 && n <= MAX_PATH) base = std::filesystem::path(std::wstring(env, n));
  }
  if (base.empty()) base = L"C:\\Program Files";
  return base / L"Corvane Service";
}

}  // namespace corvane::service
