#pragma once
// The elevated copy of the desktop program that installs or removes the
// privileged service: started by ServiceOps through the elevation prompt
// with --service-install --user=<SID> or --service-uninstall, and
// --result=<file>. It shows no window; its error goes into the result file,
// which it only ever creates new: an elevated write must not follow a link
// a user planted there.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::app {

struct ServiceHelperEnv {
  // Where the program files come from: `core` beside the running executable.
  std::filesystem::path source;
  // Installs or updates the service for sid; unset: the platform's.
  std::function<common::Status(const std::filesystem::path& source, std::string_view sid, std::string_view version)>
      install;
  // Removes the service; unset: the platform's.
  std::function<common::Status()> uninstall;
  // Removes the scheduled autostart task, which the service's log-on start
  // replaces; its result does not matter. Unset: nothing.
  std::function<void()> deleteAutoStartTask;
};

// The environment of the real elevated copy.
ServiceHelperEnv defaultServiceHelperEnv();

// The copy's work for the arguments after the program name; its exit code:
// 0, or 1 after an error (written into the --result= file when one was
// given).
int serviceHelper(const std::vector<std::string>& args, const ServiceHelperEnv& env);

// Creates file with text (mode 0600). Anything already at that name, a
// link (even one that leads nowhere) included, is an error and is left
// alone.
[[nodiscard]] common::Status writeServiceResult(const std::filesystem::path& file, std::string_view text);

}  // namespace corvane::app
