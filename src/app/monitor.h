#pragma once
// What the running core is doing, for the connection, home and log views:
// its live connections with the routing step that handled each, closing
// them, the log files (file logging switched with the settings, their count
// and size, deleting them, opening their folder) and the core program's
// version details.
//
// Operations: GetConnections, CloseConnection, GetLogFilesInfo,
// ClearLogFiles, OpenLogDir, GetCoreInfo (GetLogs and ClearLogs are App's).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/error.h"
#include "common/json_fields.h"
#include "core/connections.h"
#include "core/process.h"
#include "logfile/writer.h"
#include "store/routing.h"
#include "store/settings.h"

namespace corvane::app {

struct LogFilesInfo {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  std::string dir{};
};
inline constexpr auto kLogFilesInfoFields =
    std::tuple{common::field("count", &LogFilesInfo::count), common::field("bytes", &LogFilesInfo::bytes),
               common::field("dir", &LogFilesInfo::dir)};
inline void writeJson(common::JsonWriter& w, const LogFilesInfo& v) { common::writeFields(w, v, kLogFilesInfoFields); }

struct CoreInfo {
  bool found = false;  // the core program answered
  std::string version{};
  std::string channel{};  // "stable", or "testing" for a version with "-"
  std::string environment{};
  std::string tags{};
  std::string revision{};
  std::string cgo{};
  friend bool operator==(const CoreInfo&, const CoreInfo&) = default;
};
inline constexpr auto kCoreInfoFields =
    std::tuple{common::field("found", &CoreInfo::found),     common::field("version", &CoreInfo::version),
               common::field("channel", &CoreInfo::channel), common::field("environment", &CoreInfo::environment),
               common::field("tags", &CoreInfo::tags),       common::field("revision", &CoreInfo::revision),
               common::field("cgo", &CoreInfo::cgo)};
inline void writeJson(common::JsonWriter& w, const CoreInfo& v) { common::writeFields(w, v, kCoreInfoFields); }

// The core's "version" output read into CoreInfo (found set).
CoreInfo parseCoreVersion(std::string_view output);

// The routing step that handled a connection: the first step tag in its
// chain (with the rule's details from the run's rule copy), else what the
// core's own rule text says.
core::ConnMatch connMatch(const std::vector<store::Rule>& rules, const core::Connection& c);

class Monitor final : public Component {
 public:
  explicit Monitor(App& app);
  ~Monitor() override;

  // ---- Exported --------------------------------------------------------------

  // Without a core an empty record.
  [[nodiscard]] common::Result<core::Connections> GetConnections();
  // One connection, or all for the empty id; "未连接" without a core.
  [[nodiscard]] common::Status CloseConnection(const std::string& id);
  LogFilesInfo GetLogFilesInfo() const;
  int ClearLogFiles();
  [[nodiscard]] common::Status OpenLogDir();
  CoreInfo GetCoreInfo();

  // ---- For other parts -------------------------------------------------------

  // The running core, or the error "未连接".
  [[nodiscard]] common::Result<std::shared_ptr<core::Process>> currentCore() const;
  // Switches file logging as the settings change (start-up passes empty old
  // settings).
  void applyLogFile(const store::Settings& from, const store::Settings& to);
  // Writes out and closes the log file for good (shut-down).
  void closeLogFile();

 private:
  // The log-file writer while file logging is on; shared with the log
  // buffer's sink, which may outlive this component.
  struct FileLog {
    std::atomic<std::shared_ptr<logfile::Writer>> writer;
  };

  App& app_;
  const std::shared_ptr<FileLog> fileLog_ = std::make_shared<FileLog>();
  std::stop_source life_;
};

}  // namespace corvane::app
