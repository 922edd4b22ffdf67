/*
 * Writes a StateInfo as one JSON object for the page, leaving the nested settings and groups to
 * the writers of their own types.
 */
#include "app/state_info.h"

#include "common/json_fields.h"

namespace corvane::app {

void writeJson(common::JsonWriter& w, const StateInfo& v) {
  w.beginObject();
  w.field("version", v.version);
  w.field("running", v.running);
  w.field("runningId", v.runningId);
  w.field("selectedId", v.selectedId);
  w.field("selectedPolicy", v.selectedPolicy);
  w.field("currentGroupId", v.currentGroupId);
  w.field("startedAt", v.startedAt);
  w.field("testing", v.testing);
  w.field("proxyMode", v.proxyMode);
  w.field("elevated", v.elevated);
  w.field("serviceReady", v.serviceReady);
  w.field("coreFound", v.coreFound);
  w.field("corePath", v.corePath);
  w.field("dataDir", v.dataDir);
  // A nested value takes two calls: the key first, then a writer that puts exactly one value after
  // it, so nothing may come between them.
  w.key("settings");
  store::writeJson(w, v.settings);
  w.key("groups");
  common::writeJson(w, v.groups);
  w.field("locked", v.locked);
  w.field("encryption", v.encryption);
  w.field("micaSupported", v.micaSupported);
  w.endObject();
}

}  // namespace corvane::app
