/*
 * Turns Request and Reply records into single JSON lines and back. Each record has one table
 * pairing keys with members, used for both writing and reading, so a key is spelled once and the
 * table's order is the order of the output. Two templates carry the common steps, and the
 * overloads below them handle the nested values: embedded documents, bytes and the status.
 */
#include "service/protocol.h"

#include <tuple>

#include "common/base64.h"
#include "common/json_fields.h"

namespace corvane::service {
namespace {

using common::field;
using common::json;
using common::Omit;

// op is written even when empty. A false enabled is dropped, so clearing autostart is sent as
// {"op":"autostart"} and reads back as false by default.
constexpr auto kRequestFields = std::tuple{
    field("op", &Request::op),
    field("config", &Request::config, Omit::Empty),
    field("ruleSets", &Request::ruleSets, Omit::Empty),
    field("path", &Request::path, Omit::Empty),
    field("enabled", &Request::enabled, Omit::Empty),
};

constexpr auto kStatusFields = std::tuple{
    field("version", &Status::version),   field("protocol", &Status::protocol), field("dir", &Status::dir),
    field("coreHash", &Status::coreHash), field("running", &Status::running),   field("autostart", &Status::autostart),
};

constexpr auto kReplyFields = std::tuple{
    field("error", &Reply::error, Omit::Empty),
    field("status", &Reply::status, Omit::Empty),
    field("started", &Reply::started, Omit::Empty),
    field("log", &Reply::log, Omit::Empty),
    // Present even when empty: that is how a clean exit is told.
    field("exit", &Reply::exit, Omit::Empty),
};

template <class R, class Table>
common::Result<std::string> encode(const R& r, const Table& table) {
  common::JsonWriter w;
  common::writeFields(w, r, table);
  auto text = std::move(w).result();
  if (!text) return text;
  // JSON escapes line feeds inside strings, so this one can only mark the end of the message.
  text->push_back('\n');
  return text;
}

template <class R>
common::Result<R> decode(std::string_view line) {
  auto v = common::parseJson(line);
  if (!v) return std::unexpected(std::move(v.error()));
  // A message is one object; null would otherwise read as an empty one.
  if (!v->is_object()) return common::fail(common::unmarshalError(*v, "a message"));
  // Keys missing from the line leave these defaults in place: a reply with only a status keeps
  // started false and exit unset.
  R r;
  if (auto s = readValue(*v, r); !s) return std::unexpected(std::move(s.error()));
  return r;
}

}  // namespace

void writeJson(common::JsonWriter& w, const EmbeddedJson& v) {
  if (v.value) {
    w.value(*v.value);
  } else {
    w.null();
  }
}

void writeJson(common::JsonWriter& w, const Bytes& v) { w.string(common::base64::encode(v.data)); }

void writeJson(common::JsonWriter& w, const Status& v) { common::writeFields(w, v, kStatusFields); }

// A stored null counts as absent, while {} or "" is a value and gets written.
bool isEmptyValue(const EmbeddedJson& v) { return !v.value || v.value->is_null(); }

// Null becomes an absent value, so after a read a present value is never null and callers need not
// test for both.
common::Status readValue(const json& v, EmbeddedJson& out) {
  if (v.is_null()) {
    out.value.reset();
  } else {
    out.value = v;
  }
  return {};
}

// Null gives empty bytes, and "YWI=" gives "ab". The type is checked before get_ref, which throws
// on a value that is not a string. On an error out keeps its former data, as it is assigned only
// after decoding has succeeded.
common::Status readValue(const json& v, Bytes& out) {
  if (v.is_null()) {
    out.data.clear();
    return {};
  }
  if (!v.is_string()) return common::fail(common::unmarshalError(v, "bytes"));
  auto data = common::base64::decode(v.get_ref<const std::string&>());
  if (!data) return std::unexpected(std::move(data.error()));
  out.data = std::move(*data);
  return {};
}

common::Status readValue(const json& v, Status& out) { return common::readFields(v, out, kStatusFields, "Status"); }

common::Status readValue(const json& v, Request& out) { return common::readFields(v, out, kRequestFields, "Request"); }

common::Status readValue(const json& v, Reply& out) { return common::readFields(v, out, kReplyFields, "Reply"); }

common::Result<std::string> encodeLine(const Request& r) { return encode(r, kRequestFields); }

common::Result<std::string> encodeLine(const Reply& r) { return encode(r, kReplyFields); }

common::Result<Request> decodeRequest(std::string_view line) { return decode<Request>(line); }

common::Result<Reply> decodeReply(std::string_view line) { return decode<Reply>(line); }

}  // namespace corvane::service
