#include "app/service_helper.h"

#include <cstdio>
#include <optional>

#include "common/files.h"
#include "common/format.h"
#include "common/version.h"
#include "platform/exe_path.h"
#include "service/install.h"
#include "service/listener.h"
#include "sys/autostart.h"

namespace corvane::app {

namespace {

constexpr std::string_view kInstall = "--service-install";
constexpr std::string_view kUninstall = "--service-uninstall";
constexpr std::string_view kUser = "--user=";
constexpr std::string_view kResult = "--result=";

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

common::Status run(std::string_view op, const std::string& sid, const ServiceHelperEnv& env) {
  if (op == kInstall) {
    // The SID is written into the pipe's access list: only its one written
    // form may pass, never a text that could add to that list.
    if (!service::isSidString(sid)) return common::fail(common::sprintf("--user= is not a user SID: %q", sid));
    auto installed = env.install ? env.install(env.source, sid, kVersion) : service::Install(env.source, sid, kVersion);
    if (!installed) return installed;
    if (env.deleteAutoStartTask) env.deleteAutoStartTask();
    return {};
  }
  if (op == kUninstall) return env.uninstall ? env.uninstall() : service::Uninstall();
  return common::fail("unknown operation");
}

}  // namespace

ServiceHelperEnv defaultServiceHelperEnv() {
  ServiceHelperEnv env;
  if (auto exe = platform::ExecutablePath()) env.source = exe->parent_path() / "core";
  // The service's log-on start takes over from an elevated task.
  env.deleteAutoStartTask = [] { sys::AutoStart().DeleteAutoStartTask(); };
  return env;
}

common::Status writeServiceResult(const std::filesystem::path& file, std::string_view text) {
  return common::writeNewFile(file, text, 0600);
}

int serviceHelper(const std::vector<std::string>& args, const ServiceHelperEnv& env) {
  std::string_view op;
  std::string sid;
  std::optional<std::filesystem::path> result;
  for (const auto& a : args) {
    if (a == kInstall || a == kUninstall) {
      op = a;
    } else if (a.starts_with(kUser)) {
      sid = a.substr(kUser.size());
    } else if (a.starts_with(kResult)) {
      result = common::pathFromUtf8(trimQuotes(std::string_view(a).substr(kResult.size())));
    }
  }
  auto done = run(op, sid, env);
  if (done) return 0;
  const std::string& why = done.error().message();
  if (result) {
    if (auto written = writeServiceResult(*result, why); !written) {
      // Nobody else will see it: the caller then reports the exit code.
      std::fprintf(stderr, "%s\n%s\n", why.c_str(), written.error().message().c_str());
    }
  }
  return 1;
}

}  // namespace corvane::app
