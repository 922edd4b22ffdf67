#include "core/connections.h"

namespace corvane::core {
namespace {

// Reads the listed keys in order, stopping at the first error.
template <class... Fields>
common::Status readAll(const common::json& v, Fields&&... fields) {
  common::Status s;
  ((s ? (s = common::readKey(v, fields.first, fields.second), 0) : 0), ...);
  return s;
}

template <class T>
std::pair<std::string_view, T&> key(std::string_view k, T& field) {
  return {k, field};
}

common::Status needObject(const common::json& v, std::string_view what) {
  if (v.is_object()) return common::ok();
  return common::fail("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(what));
}

void writeStrings(common::JsonWriter& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

}  // namespace

common::Status readValue(const common::json& v, ConnMetadata& out) {
  if (v.is_null()) return common::ok();
  if (auto s = needObject(v, "metadata"); !s) return s;
  return readAll(v, key("network", out.network), key("type", out.type), key("sourceIP", out.sourceIP),
                 key("destinationIP", out.destinationIP), key("sourcePort", out.sourcePort),
                 key("destinationPort", out.destinationPort), key("host", out.host),
                 key("processPath", out.processPath));
}

common::Status readValue(const common::json& v, ConnMatch& out) {
  if (v.is_null()) return common::ok();
  if (auto s = needObject(v, "match"); !s) return s;
  return readAll(v, key("source", out.source), key("scene", out.scene), key("name", out.name), key("app", out.app),
                 key("kind", out.kind), key("values", out.values), key("count", out.count));
}

common::Status readValue(const common::json& v, Connection& out) {
  if (v.is_null()) return common::ok();
  if (auto s = needObject(v, "connection"); !s) return s;
  return readAll(v, key("id", out.id), key("metadata", out.metadata), key("upload", out.upload),
                 key("download", out.download), key("start", out.start), key("chains", out.chains),
                 key("rule", out.rule), key("match", out.match));
}

common::Status readValue(const common::json& v, Connections& out) {
  if (v.is_null()) return common::ok();
  if (auto s = needObject(v, "connections"); !s) return s;
  return readAll(v, key("downloadTotal", out.downloadTotal), key("uploadTotal", out.uploadTotal),
                 key("memory", out.memory), key("connections", out.connections));
}

void writeJson(common::JsonWriter& w, const ConnMetadata& v) {
  w.beginObject();
  w.field("network", v.network);
  w.field("type", v.type);
  w.field("sourceIP", v.sourceIP);
  w.field("destinationIP", v.destinationIP);
  w.field("sourcePort", v.sourcePort);
  w.field("destinationPort", v.destinationPort);
  w.field("host", v.host);
  w.field("processPath", v.processPath);
  w.endObject();
}

void writeJson(common::JsonWriter& w, const ConnMatch& v) {
  w.beginObject();
  w.field("source", v.source);
  if (!v.scene.empty()) w.field("scene", v.scene);
  if (!v.name.empty()) w.field("name", v.name);
  if (!v.app.empty()) w.field("app", v.app);
  if (!v.kind.empty()) w.field("kind", v.kind);
  if (!v.values.empty()) {
    w.key("values");
    writeStrings(w, v.values);
  }
  if (v.count != 0) w.field("count", v.count);
  w.endObject();
}

void writeJson(common::JsonWriter& w, const Connection& v) {
  w.beginObject();
  w.field("id", v.id);
  w.key("metadata");
  writeJson(w, v.metadata);
  w.field("upload", v.upload);
  w.field("download", v.download);
  w.field("start", v.start);
  w.key("chains");
  writeStrings(w, v.chains);
  w.field("rule", v.rule);
  if (v.match) {
    w.key("match");
    writeJson(w, *v.match);
  }
  w.endObject();
}

void writeJson(common::JsonWriter& w, const Connections& v) {
  w.beginObject();
  w.field("downloadTotal", v.downloadTotal);
  w.field("uploadTotal", v.uploadTotal);
  w.field("memory", v.memory);
  w.key("connections");
  w.beginArray();
  for (const auto& c : v.connections) writeJson(w, c);
  w.endArray();
  w.endObject();
}

}  // namespace corvane::core
