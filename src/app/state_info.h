#pragma once
// StateInfo: the snapshot of the running state and the stored data that the
// page receives with every "state" event and from GetState.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "store/profiles.h"
#include "store/settings.h"

namespace corvane::app {

struct StateInfo {
  std::string version;
  bool running = false;
  std::int64_t runningId = 0;
  std::int64_t selectedId = 0;
  std::int64_t selectedPolicy = 0;
  std::int64_t currentGroupId = 0;
  std::int64_t startedAt = 0;  // Unix milliseconds; 0 when no core runs
  bool testing = false;
  std::string proxyMode;  // "tun", "system" or ""
  bool elevated = false;
  bool serviceReady = false;
  bool coreFound = false;
  std::string corePath;
  std::string dataDir;
  store::Settings settings;
  std::vector<store::Group> groups;
  bool locked = false;
  std::string encryption;
  bool micaSupported = false;
};

void writeJson(common::JsonWriter& w, const StateInfo& v);

}  // namespace corvane::app
