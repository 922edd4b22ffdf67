/*
 * Turns a raw process list into one entry per program name and converts such entries to and from
 * JSON. The list and the path lookup are passed in, so the filtering does not depend on the system
 * it runs on.
 */
#include "platform/programs.h"

#include <algorithm>
#include <map>

#include "common/text.h"

namespace corvane::platform {
namespace {

// Only the part after the last slash or backslash counts: "dir.exe\inner" has no extension,
// although its folder has one.
bool hasExeExtension(std::string_view name) {
  std::size_t sep = name.find_last_of("\\/");
  std::string_view file = sep == std::string_view::npos ? name : name.substr(sep + 1);
  std::size_t dot = file.rfind('.');
  return dot != std::string_view::npos && common::equalFoldAscii(file.substr(dot), ".exe");
}

}  // namespace

void writeJson(common::JsonWriter& w, const RunningProgram& p) {
  w.beginObject();
  w.field("name", p.name);
  w.field("path", p.path);
  w.endObject();
}

common::Status readValue(const common::json& v, RunningProgram& p) {
  if (!v.is_object()) return common::fail(common::unmarshalError(v, "RunningProgram"));
  if (auto s = common::readKey(v, "name", p.name); !s) return s;
  return common::readKey(v, "path", p.path);
}

std::vector<RunningProgram> runningProgramsFrom(std::span<const ProcessEntry> processes,
                                                const std::function<std::string(std::uint32_t pid)>& pathOf,
                                                bool exeOnly) {
  // Keyed by the lower-cased name, which is also the sort order.
  std::map<std::string, RunningProgram> byKey;
  for (const ProcessEntry& p : processes) {
    if (p.pid <= 4 || p.name.empty()) continue;
    if (exeOnly && !hasExeExtension(p.name)) continue;
    std::string key = common::toLower(p.name);
    auto it = byKey.find(key);
    if (it != byKey.end() && !it->second.path.empty()) continue;
    // Replaces the name along with the path: "Secret.exe" without a path, then "secret.exe" with
    // one, leaves "secret.exe".
    byKey.insert_or_assign(std::move(key), RunningProgram{p.name, pathOf(p.pid)});
  }
  std::vector<RunningProgram> out;
  out.reserve(byKey.size());
  // The map's order is the result's order; the keys themselves are dropped.
  for (auto& [key, entry] : byKey) out.push_back(std::move(entry));
  return out;
}

}  // namespace corvane::platform
