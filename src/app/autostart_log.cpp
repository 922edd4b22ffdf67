/*
 * Keeps the short history of log-on starts as a JSON file. An update reads the whole file, lets
 * the caller change the log in memory, trims it and replaces the file in one step. Reading is
 * forgiving and falls back to an empty log, while encoding and writing report their errors.
 * Nothing here locks, so two updates at once could lose a record unless the caller serialises
 * them.
 */
#include "app/autostart_log.h"

#include <system_error>
#include <tuple>

#include "common/files.h"
#include "common/json_fields.h"

namespace corvane::app {

namespace {

using common::field;
using common::Omit;

constexpr auto kRecordFields = std::tuple{
    field("at", &AutoStartRecord::at),
    field("result", &AutoStartRecord::result),
    field("detail", &AutoStartRecord::detail, Omit::Empty),
};

constexpr auto kLogFields = std::tuple{
    field("enabledAt", &AutoStartLog::enabledAt, Omit::Empty),
    field("records", &AutoStartLog::records),
};

// The file is ours and tiny; anything larger is not what we wrote.
constexpr std::size_t kMaxFile = 64 * 1024;

}  // namespace

void writeJson(common::JsonWriter& w, const AutoStartRecord& r) { common::writeFields(w, r, kRecordFields); }

common::Status readValue(const common::json& v, AutoStartRecord& r) {
  return common::readFields(v, r, kRecordFields, "AutoStartRecord");
}

// Written by hand because the field table has no way here to give null for an empty list. The
// table still serves reading, so a key renamed or added in one place must be changed in the other
// too.
void writeJson(common::JsonWriter& w, const AutoStartLog& log) {
  // An empty list is written as null, as the file has always had it.
  w.beginObject();
  if (log.enabledAt != 0) w.field("enabledAt", log.enabledAt);
  w.key("records");
  if (log.records.empty()) {
    w.null();
  } else {
    common::writeJson(w, log.records);
  }
  w.endObject();
}

common::Status readValue(const common::json& v, AutoStartLog& log) {
  return common::readFields(v, log, kLogFields, "AutoStartLog");
}

AutoStartLog readAutoStartLog(const std::filesystem::path& file) {
  AutoStartLog log;
  auto bytes = common::readDataFile(file, kMaxFile);
  if (!bytes) return log;
  auto doc = common::parseJson(*bytes);
  if (!doc || !doc->is_object()) return log;
  // readValue may have filled some fields before it failed, so a fresh log is returned rather than
  // a half-read one.
  if (!readValue(*doc, log)) return AutoStartLog{};
  return log;
}

common::Status updateAutoStartLog(const std::filesystem::path& file, const std::function<void(AutoStartLog&)>& change) {
  AutoStartLog log = readAutoStartLog(file);
  change(log);
  // Trimming cuts from the back, so change must insert new records at the front: with five present
  // and one added, the sixth, the oldest, is dropped.
  if (log.records.size() > kAutoStartRecords) log.records.resize(kAutoStartRecords);
  common::JsonWriter w(true);
  writeJson(w, log);
  auto text = std::move(w).result();
  if (!text) return common::fail(text.error());
  // A second start may arrive before start-up has made the data folder.
  std::error_code ec;
  // The error is not looked at: if the folder could not be made, the write below fails and reports
  // it.
  std::filesystem::create_directories(file.parent_path(), ec);
  return common::writeFileAtomic(file, *text, 0600);
}

}  // namespace corvane::app
