#pragma once
// Arguments and results of operations as the page's bridge expects of a
// Go-bound object. Each argument is decoded from its place in the JSON
// argument array:
//   - null gives the zero value (an empty text, 0, false, an empty list, a
//     record with its declared defaults);
//   - an integer takes any integral JSON number in range (the page's numbers
//     have no separate integer kind), never a fraction;
//   - records are read through their field tables (unknown keys ignored,
//     keys matched exactly, then without regard to ASCII case);
//   - any other kind of value is an error.
// Results are written by the Go-compatible writer: lists as [] when empty,
// records in declared field order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_fields.h"

namespace corvane::app {

using common::json;
using common::Status;

[[nodiscard]] Status decodeArg(const json& v, std::int64_t& out);
[[nodiscard]] Status decodeArg(const json& v, int& out);
[[nodiscard]] Status decodeArg(const json& v, double& out);
[[nodiscard]] Status decodeArg(const json& v, bool& out);
[[nodiscard]] Status decodeArg(const json& v, std::string& out);
// Any value, kept as it is (null included).
[[nodiscard]] Status decodeArg(const json& v, json& out);

template <class T>
[[nodiscard]] Status decodeArg(const json& v, std::vector<T>& out);
template <class T>
[[nodiscard]] Status decodeArg(const json& v, std::optional<T>& out);
template <class T>
[[nodiscard]] Status decodeArg(const json& v, std::map<std::string, T>& out);

// Records: their own readValue (found by argument-dependent lookup).
template <class T>
[[nodiscard]] Status decodeArg(const json& v, T& out) {
  if (v.is_null()) return {};
  return readValue(v, out);
}

template <class T>
Status decodeArg(const json& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return common::fail(common::unmarshalError(v, "a list"));
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto s = decodeArg(v[i], out[i]); !s) {
      return common::fail(common::Error("[" + std::to_string(i) + "]: " + s.error().message(), s.error()));
    }
  }
  return {};
}

template <class T>
Status decodeArg(const json& v, std::optional<T>& out) {
  out.reset();
  if (v.is_null()) return {};
  out.emplace();
  return decodeArg(v, *out);
}

template <class T>
Status decodeArg(const json& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return common::fail(common::unmarshalError(v, "a map"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    if (auto s = decodeArg(it.value(), item); !s) {
      return common::fail(common::Error("[" + it.key() + "]: " + s.error().message(), s.error()));
    }
    out.insert_or_assign(it.key(), std::move(item));
  }
  return {};
}

// ---- Results ---------------------------------------------------------------

using common::writeJson;
// A free value with sorted keys.
inline void writeJson(common::JsonWriter& w, const json& v) { w.value(v); }

// The JSON text of a result value.
template <class T>
[[nodiscard]] common::Result<std::string> encodeResult(const T& v) {
  common::JsonWriter w;
  writeJson(w, v);
  return std::move(w).result();
}

}  // namespace corvane::app
