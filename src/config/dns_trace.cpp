/*
 * Writes a trace step through a streaming writer, so the order of the calls is the order of the
 * keys in the output.
 */
#include "config/dns_trace.h"

namespace corvane::config {

void writeJson(common::JsonWriter& w, const DNSStep& v) {
  w.beginObject();
  w.field("kind", v.kind);
  if (!v.source.empty()) w.field("source", v.source);
  // Zero is a valid index, that of the first rule, so it cannot stand for "absent".
  w.field("index", v.index);
  if (!v.scene.empty()) w.field("scene", v.scene);
  if (!v.values.empty()) {
    w.key("values");
    w.beginArray();
    for (const auto& s : v.values) w.string(s);
    w.endArray();
  }
  w.field("server", v.server);
  if (!v.addr.empty()) w.field("addr", v.addr);
  if (v.proxy) w.field("proxy", v.proxy);
  if (v.sub) w.field("sub", v.sub);
  if (v.otherTypes) w.field("otherTypes", v.otherTypes);
  w.endObject();
}

}  // namespace corvane::config
