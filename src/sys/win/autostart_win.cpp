// The autostart entries' system parts on Windows: the task scheduler's tool
// from the system folder, the user's account name, the temporary folder,
// drive types, the held task document and the console's code page.
#include <windows.h>

#include <vector>

#include "common/files.h"
#include "common/win/os_error.h"
#include "common/win/win_text.h"
#include "platform/process.h"
#include "sys/autostart.h"

namespace corvane::sys::detail {
namespace {

using common::detail::FileHandle;

// The tool is awaited until it ends; this only keeps a hung one from
// holding its caller for good.
constexpr auto kToolLimit = std::chrono::minutes(2);

class SchtasksTool final : public TaskTool {
 public:
  platform::CommandOutput Run(const std::vector<std::string>& args) override {
    // From the system folder: never a schtasks.exe beside the program or
    // in the current folder.
    wchar_t sys[MAX_PATH];
    const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {"", common::fail(common::win::lastError("GetSystemDirectoryW"))};
    platform::Cmd cmd;
    cmd.path = std::filesystem::path(std::wstring(sys, n)) / L"schtasks.exe";
    cmd.args = args;
    platform::PrepareCmd(cmd);
    return platform::RunCommand(cmd, kToolLimit);
  }
};

class HeldTaskFile final : public HeldFile {
 public:
  HeldTaskFile(std::filesystem::path path, HANDLE h) : path_(std::move(path)), h_(h) {}
  ~HeldTaskFile() override {
    h_.close();
    DeleteFileW(path_.c_str());
  }
  const std::filesystem::path& path() const override { return path_; }

 private:
  std::filesystem::path path_;
  FileHandle h_;
};

// Creates path new and writes bytes; a failed write deletes it.
common::Status writeNew(const std::filesystem::path& path, std::string_view bytes) {
  FileHandle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return common::fail(common::detail::pathError("open", path, GetLastError()));
  DWORD written = 0;
  const BOOL ok = WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  const DWORD err = GetLastError();
  if (!ok || written != bytes.size() || !h.close()) {
    DeleteFileW(path.c_str());
    return common::fail(common::detail::pathError("write", path, ok ? ERROR_WRITE_FAULT : err));
  }
  return {};
}

}  // namespace

TaskTool& systemTaskTool() {
  static SchtasksTool tool;
  return tool;
}

common::Result<std::string> systemCurrentUser() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return common::fail(common::win::lastError("OpenProcessToken"));
  }
  FileHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return common::fail(common::win::lastError("GetTokenInformation"));
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  DWORD nameLen = 0, domainLen = 0;
  SID_NAME_USE use;
  LookupAccountSidW(nullptr, sid, nullptr, &nameLen, nullptr, &domainLen, &use);
  std::wstring name(nameLen ? nameLen : 1, L'\0'), domain(domainLen ? domainLen : 1, L'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &nameLen, domain.data(), &domainLen, &use)) {
    return common::fail(common::win::lastError("LookupAccountSidW"));
  }
  name.resize(nameLen);
  domain.resize(domainLen);
  return common::win::narrow(domain) + "\\" + common::win::narrow(name);
}

std::filesystem::path systemTempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
  // Without the trailing separator, except at a drive's root.
  if (n > 3 && buf[n - 1] == L'\\') --n;
  return std::filesystem::path(std::wstring(buf, n));
}

bool systemRemovableDrive(std::string_view root) {
  return GetDriveTypeW(common::win::widen(root).c_str()) == DRIVE_REMOVABLE;
}

common::Result<std::unique_ptr<HeldFile>> systemHoldNewFile(const std::filesystem::path& dir, std::string_view bytes) {
  for (int attempt = 0;; ++attempt) {
    auto name = newTaskFileName();
    if (!name) return std::unexpected(std::move(name.error()));
    const std::filesystem::path path = dir / common::pathFromUtf8(*name);
    auto written = writeNew(path, bytes);
    if (!written) {
      if (written.error().is(common::detail::kExistsCode) && attempt < 10) continue;
      return std::unexpected(std::move(written.error()));
    }
    // Held for reading only, and shared for reading only: nobody can change,
    // replace or delete it while the tool reads it. What was written is
    // checked through this handle, so a file swapped in before it was
    // opened is caught.
    FileHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
      const DWORD err = GetLastError();
      DeleteFileW(path.c_str());
      return common::fail(common::detail::pathError("open", path, err));
    }
    std::string back(bytes.size() + 1, '\0');
    DWORD got = 0;
    const BOOL ok = ReadFile(h.get(), back.data(), static_cast<DWORD>(back.size()), &got, nullptr);
    if (!ok || std::string_view(back.data(), got) != bytes) {
      h.close();
      DeleteFileW(path.c_str());
      return common::fail("the task document " + common::pathToUtf8(path) + " changed before it was used");
    }
    return std::unique_ptr<HeldFile>(std::make_unique<HeldTaskFile>(path, h.release()));
  }
}

std::string systemDecodeOem(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return common::win::narrow(w);
}

}  // namespace corvane::sys::detail
