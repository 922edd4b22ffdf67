/*
 * Reports on the running core and switches file logging for the application log. The constructor
 * wires it up: a sink on the log buffer, two Lifecycle hooks and the named operations. Lifecycle
 * therefore has to be in the App already, or the hooks stay unset. Operations take the core
 * process from the App's state and query its API with a context tied to `life_`, which the
 * destructor stops. The writer slot in `fileLog_` is the switch for file logging: the sink writes
 * to whatever it holds and does nothing while it is null.
 */
#include "app/monitor.h"

#include <algorithm>
#include <utility>

#include "app/lifecycle.h"
#include "common/files.h"
#include "common/format.h"
#include "common/text.h"
#include "config/entry.h"
#include "core/command.h"
#include "core/context.h"
#include "i18n/i18n.h"
#include "logfile/folder.h"
#include "logfile/os_file.h"
#include "platform/shell_open.h"

namespace corvane::app {

using i18n::T;

namespace {

// Caps the values copied into a match; its count still gives the full number.
constexpr std::size_t kMatchValues = 3;

}  // namespace

// ---- Free helpers -------------------------------------------------------------

core::ConnMatch connMatch(const std::vector<store::Rule>& rules, const core::Connection& c) {
  // The first chain entry that parses as a step tag decides: {"Node 1", "proxy",
  // "tvk-step:rule:2"} skips two names and yields rule 2. The core's rule text counts only when no
  // entry is such a tag.
  core::ConnMatch m;
  for (const auto& tag : c.chains) {
    const config::StepTagInfo step = config::ParseStepTag(tag);
    if (!step.ok) continue;
    m.source = step.kind;
    m.scene = step.scene;
    // The tag's index points into `rules`. An index outside it, such as 7 with three rules, leaves
    // the source "rule" without any details.
    if (step.kind == "rule" && step.index >= 0 && static_cast<std::size_t>(step.index) < rules.size()) {
      const store::Rule& r = rules[static_cast<std::size_t>(step.index)];
      m.name = r.name;
      m.app = r.app;
      m.kind = r.kind;
      if (r.IsSet()) {
        m.count = static_cast<int>(r.items.size());
      } else {
        // Five values give a count of 5 and three copied values; the min keeps the end iterator in
        // range for shorter lists.
        m.count = static_cast<int>(r.values.size());
        m.values.assign(r.values.begin(), r.values.begin() + std::min(r.values.size(), kMatchValues));
      }
    }
    return m;
  }
  // Lower-casing lets "Final" match too. The order of the tests matters: a text that mentions
  // ip_is_private counts as "private" even if it starts with "ip_cidr=".
  const std::string rule = common::toLower(c.rule);
  if (rule.empty() || rule.starts_with("final")) {
    m.source = "final";
  } else if (rule.find("ip_is_private") != std::string::npos) {
    m.source = "private";
  } else if (rule.find("hijack-dns") != std::string::npos) {
    m.source = "dns";
  } else if (rule.starts_with("ip_cidr=")) {
    m.source = "excluded";  // what the TUN exclusions send direct
  } else {
    m.source = "other";
  }
  return m;
}

CoreInfo parseCoreVersion(std::string_view output) {
  CoreInfo info;
  // Set whatever the text holds, even when it is empty, so callers must check first that the
  // command succeeded.
  info.found = true;
  info.channel = "stable";
  constexpr std::string_view kVersionKey = "sing-box version ";
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    // Trimming also drops the '\r' of Windows line ends, which would otherwise stick to the
    // version.
    const std::string_view line = common::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only the first colon splits, so a value may contain more of them. The version line has none:
    // all of it becomes the key, and the version is cut from there.
    const std::size_t colon = line.find(':');
    const std::string_view key = line.substr(0, colon);
    const std::string value(colon == std::string_view::npos ? std::string_view()
                                                            : common::trimSpace(line.substr(colon + 1)));
    if (key.starts_with(kVersionKey)) {
      info.version = std::string(key.substr(kVersionKey.size()));
    } else if (key == "Environment") {
      info.environment = value;
    } else if (key == "Tags") {
      info.tags = value;
    } else if (key == "Revision") {
      info.revision = value;
    } else if (key == "CGO") {
      info.cgo = value;
    }
  }
  // "1.13.0-beta.2" has a hyphen and is "testing"; "1.14.0" stays "stable".
  if (info.version.find('-') != std::string::npos) info.channel = "testing";
  return info;
}

// ---- The component -------------------------------------------------------------

Monitor::Monitor(App& app) : app_(app) {
  // Every application line also goes to the log file while one is open.
  app.logs().setSink([fileLog = fileLog_](std::string_view line) {
    // The loaded pointer keeps the writer alive for this line even if another thread empties the
    // slot meanwhile.
    if (auto w = fileLog->writer.load()) w->WriteLine(line);
  });
  if (auto* life = app.find<Lifecycle>()) {
    // Unlike the sink, the hooks and the operations below capture `this`, so they must not be
    // called once the Monitor is gone.
    life->hooks().applyLogFile = [this](const store::Settings& from, const store::Settings& to) {
      applyLogFile(from, to);
    };
    life->hooks().closeLogFile = [this] { closeLogFile(); };
  }

  Registry& ops = app.ops();
  ops.add("GetConnections", [this] { return GetConnections(); });
  ops.add("CloseConnection", {"id"}, [this](const std::string& id) { return CloseConnection(id); });
  ops.add("GetLogFilesInfo", [this] { return GetLogFilesInfo(); });
  ops.add("ClearLogFiles", [this] { return ClearLogFiles(); });
  ops.add("OpenLogDir", [this] { return OpenLogDir(); });
  ops.add("GetCoreInfo", [this] { return GetCoreInfo(); });
}

Monitor::~Monitor() { life_.request_stop(); }

common::Result<std::shared_ptr<core::Process>> Monitor::currentCore() const {
  auto proc = app_.state().read()->proc;
  if (!proc) return common::fail(T("未连接"));
  return proc;
}

common::Result<core::Connections> Monitor::GetConnections() {
  auto proc = app_.state().read()->proc;
  // No core is a normal state for the list, hence an empty record here instead of the error
  // currentCore gives.
  if (!proc) return core::Connections{};
  auto list = proc->API().Connections(core::Context(life_.get_token()));
  if (!list) return common::fail(list.error());
  const std::vector<store::Rule> rules = app_.state().read()->routeRules;
  for (auto& c : list->connections) c.match = connMatch(rules, c);
  return list;
}

common::Status Monitor::CloseConnection(const std::string& id) {
  auto proc = currentCore();
  if (!proc) return common::fail(proc.error());
  return (*proc)->API().CloseConnection(core::Context(life_.get_token()), id);
}

LogFilesInfo Monitor::GetLogFilesInfo() const {
  const auto dir = app_.logDir();
  const logfile::FolderStats stats = logfile::Stats(dir);
  return LogFilesInfo{stats.files, stats.bytes, common::pathToUtf8(dir)};
}

int Monitor::ClearLogFiles() {
  // The writer stays: its next line opens a new file.
  if (auto w = fileLog_->writer.load()) w->Close();
  // The writer is closed first so that it doesn't go on holding a file that has been removed.
  return logfile::RemoveAll(app_.logDir());
}

common::Status Monitor::OpenLogDir() {
  const auto dir = app_.logDir();
  if (!logfile::createFolders(dir)) return common::fail(T("无法创建文件夹: ") + common::pathToUtf8(dir));
  // The folder may be configured as a relative path; the opener gets one that doesn't depend on
  // the working directory.
  return app_.opener().OpenFolder(std::filesystem::absolute(dir));
}

CoreInfo Monitor::GetCoreInfo() {
  // A core that hangs must not hold the settings view: the command gets a
  // limit.
  auto out = core::RunCommand(core::Context(life_.get_token()), app_.corePath(), {"version"},
                              app_.timings().coreInfoLimit, false);
  // A missing program, a failing exit and a run past the limit all end here, with `found` false.
  if (!out.status) return CoreInfo{};
  return parseCoreVersion(out.output);
}

void Monitor::applyLogFile(const store::Settings& from, const store::Settings& to) {
  if (to.logToFile && !from.logToFile) {
    // The writer is stored before the note is logged, so the note passes through the sink and
    // becomes the new file's first line. A limit below 1 is raised to 1.
    fileLog_->writer.store(
        logfile::Writer::New(app_.logDir(), std::max<std::int64_t>(to.logFileMaxMb, 1), app_.clock()));
    app_.log(T("开始记录日志到文件: ") + common::pathToUtf8(app_.logDir()));
  } else if (to.logToFile && to.logFileMaxMb != from.logFileMaxMb) {
    if (auto w = fileLog_->writer.load()) w->SetMaxMB(std::max<std::int64_t>(to.logFileMaxMb, 1));
  } else if (!to.logToFile && from.logToFile) {
    // The exchange hands the writer to one caller only, so it is closed once even if closeLogFile
    // runs at the same time.
    if (auto w = fileLog_->writer.exchange(nullptr)) w->Close();
  }
  // Pruning depends on the number of days alone, so a change takes effect with file logging off as
  // well.
  if (to.logKeepDays != from.logKeepDays) {
    (void)logfile::Prune(app_.logDir(), static_cast<int>(to.logKeepDays), app_.clock());
  }
}

void Monitor::closeLogFile() {
  // Does nothing when the slot is already empty, so repeated calls do no harm.
  if (auto w = fileLog_->writer.exchange(nullptr)) w->Close();
}

}  // namespace corvane::app
