#pragma once
// The programs running on this computer, one entry per executable, for the
// program pickers of process rules and the route tester.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace corvane::platform {

// One running executable: the file name in the letter case the system
// reports and the full path of its image (empty when unreadable).
struct RunningProgram {
  std::string name;
  std::string path;
  friend bool operator==(const RunningProgram&, const RunningProgram&) = default;
};

// JSON {"name": ..., "path": ...}.
void writeJson(common::JsonWriter& w, const RunningProgram& p);
[[nodiscard]] common::Status readValue(const common::json& v, RunningProgram& p);

// One process of the system's process list.
struct ProcessEntry {
  std::uint32_t pid = 0;
  // The executable's file name.
  std::string name;
};

// The running programs among processes, in the system's order: processes
// with ids 4 or lower, empty names and (when exeOnly) names not ending in
// ".exe" in any letter case are skipped; one entry per lower-cased name,
// a later process of the same name replaces an entry whose path is empty
// (pathOf(pid) could not read it), so the first readable path wins; sorted by
// lower-cased name in byte order. pathOf is asked only while the entry has
// no path yet.
std::vector<RunningProgram> runningProgramsFrom(std::span<const ProcessEntry> processes,
                                                const std::function<std::string(std::uint32_t pid)>& pathOf,
                                                bool exeOnly);

// The programs running now (a Toolhelp snapshot on Windows, /proc on Linux,
// where executables have no extension). Failing to list processes is an
// error.
[[nodiscard]] common::Result<std::vector<RunningProgram>> RunningPrograms();

}  // namespace corvane::platform
