/*
 * Converts the connection records from and to JSON with one field table per record, shared by its
 * readValue and writeJson, so both directions use the same keys. The records nest: Connections
 * holds a list of Connection, which holds a ConnMetadata and perhaps a ConnMatch. A member added
 * to a record is neither read nor written until its table lists it.
 */
#include "core/connections.h"

#include <tuple>

#include "common/json_fields.h"

namespace corvane::core {
namespace {

using common::field;
using common::Omit;

// Fields in the order they are written; lists are written as [] when empty.
inline constexpr auto kMetadataFields = std::tuple{
    field("network", &ConnMetadata::network),
    field("type", &ConnMetadata::type),
    field("sourceIP", &ConnMetadata::sourceIP),
    field("destinationIP", &ConnMetadata::destinationIP),
    field("sourcePort", &ConnMetadata::sourcePort),
    field("destinationPort", &ConnMetadata::destinationPort),
    field("host", &ConnMetadata::host),
    field("processPath", &ConnMetadata::processPath),
};

// Only source is written unconditionally. A match with source "a" and nothing else set becomes
// {"source":"a"}, without a count of 0.
inline constexpr auto kMatchFields = std::tuple{
    field("source", &ConnMatch::source),
    field("scene", &ConnMatch::scene, Omit::Empty),
    field("name", &ConnMatch::name, Omit::Empty),
    field("app", &ConnMatch::app, Omit::Empty),
    field("kind", &ConnMatch::kind, Omit::Empty),
    field("values", &ConnMatch::values, Omit::Empty),
    field("count", &ConnMatch::count, Omit::Empty),
};

// The two columns run row by row: id, metadata, upload, download, and so on to match. An absent
// match leaves no key behind.
inline constexpr auto kConnectionFields = std::tuple{
    field("id", &Connection::id),         field("metadata", &Connection::metadata),
    field("upload", &Connection::upload), field("download", &Connection::download),
    field("start", &Connection::start),   field("chains", &Connection::chains),
    field("rule", &Connection::rule),     field("match", &Connection::match, Omit::Empty),
};

// The totals go download first, while a single connection has upload first; swapping entries
// changes the written text.
inline constexpr auto kConnectionsFields = std::tuple{
    field("downloadTotal", &Connections::downloadTotal),
    field("uploadTotal", &Connections::uploadTotal),
    field("memory", &Connections::memory),
    field("connections", &Connections::connections),
};

}  // namespace

common::Status readValue(const common::json& v, ConnMetadata& out) {
  return common::readFields(v, out, kMetadataFields, "metadata");
}
common::Status readValue(const common::json& v, ConnMatch& out) {
  return common::readFields(v, out, kMatchFields, "match");
}
// The nested metadata and match have readValue overloads of their own. They stand in the namespace
// of their types, where argument-dependent lookup from generic code can find them.
common::Status readValue(const common::json& v, Connection& out) {
  return common::readFields(v, out, kConnectionFields, "connection");
}
common::Status readValue(const common::json& v, Connections& out) {
  return common::readFields(v, out, kConnectionsFields, "connections");
}

// The writers return nothing, so unlike with readValue there is no status to check after the call.
void writeJson(common::JsonWriter& w, const ConnMetadata& v) { common::writeFields(w, v, kMetadataFields); }
void writeJson(common::JsonWriter& w, const ConnMatch& v) { common::writeFields(w, v, kMatchFields); }
void writeJson(common::JsonWriter& w, const Connection& v) { common::writeFields(w, v, kConnectionFields); }
void writeJson(common::JsonWriter& w, const Connections& v) { common::writeFields(w, v, kConnectionsFields); }

}  // namespace corvane::core
