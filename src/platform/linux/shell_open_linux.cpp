// Linux: xdg-open, started through a shell that puts it in the background, so
// a browser that xdg-open runs in the foreground neither blocks the caller
// nor dies with a time limit. The target is a positional argument of the
// shell, never part of its script.
#include <chrono>
#include <string>

#include "common/files.h"
#include "platform/process.h"
#include "platform/shell_open.h"

namespace corvane::platform {
namespace {

constexpr int kNotFound = 127;

common::Status xdgOpen(const std::string& target) {
  Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c",
              "command -v xdg-open >/dev/null 2>&1 || exit " + std::to_string(kNotFound) +
                  "; xdg-open \"$1\" >/dev/null 2>&1 </dev/null &",
              "sh", target};
  PrepareCmd(cmd);
  CommandOutput out = RunCommand(cmd, std::chrono::seconds(10));
  if (!out.status) {
    if (out.status.error().message() == "exit status " + std::to_string(kNotFound)) {
      return common::fail("xdg-open not found");
    }
    return common::fail(common::Error("xdg-open: " + out.status.error().message(), out.status.error()));
  }
  return {};
}

class XdgOpener final : public ShellOpener {
 public:
  common::Status OpenFolder(const std::filesystem::path& dir) override { return xdgOpen(common::pathToUtf8(dir)); }
  common::Status OpenURL(std::string_view url) override { return xdgOpen(std::string(url)); }
};

}  // namespace

ShellOpener& systemShellOpener() {
  static XdgOpener opener;
  return opener;
}

}  // namespace corvane::platform
