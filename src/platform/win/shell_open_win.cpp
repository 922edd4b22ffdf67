// Windows: explorer with the folder as its one argument, and ShellExecuteW
// "open" for web addresses (the user's default browser).
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "common/files.h"
#include "common/win/win_text.h"
#include "platform/process.h"
#include "platform/shell_open.h"

namespace corvane::platform {
namespace {

common::Status shellExecute(const std::wstring& file, const std::wstring& params, std::string_view what) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return common::fail(common::win::lastError(what));
  return {};
}

class WinOpener final : public ShellOpener {
 public:
  common::Status OpenFolder(const std::filesystem::path& dir) override {
    // One argument, quoted the way the command line splits it back.
    const std::string arg = windowsCommandLine({common::pathToUtf8(dir)});
    return shellExecute(L"explorer.exe", common::win::widen(arg), "explorer");
  }
  common::Status OpenURL(std::string_view url) override {
    return shellExecute(common::win::widen(url), L"", "ShellExecuteExW");
  }
};

}  // namespace

ShellOpener& systemShellOpener() {
  static WinOpener opener;
  return opener;
}

}  // namespace corvane::platform
