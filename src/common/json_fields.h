#pragma once
// Field tables for JSON records: one table per record drives both writing
// (fields in declared order through common::JsonWriter, empty fields left out
// where the record says so) and reading (common::readKey per field, so keys
// match exactly first, then without regard to ASCII case; unknown keys are
// ignored and absent keys leave the field as it was).
//
//   inline constexpr auto kSceneFields = std::tuple{
//       field("id", &Scene::id), field("enabled", &Scene::enabled),
//       field("target", &Scene::target)};
//   void writeJson(JsonWriter& w, const Scene& s) { writeFields(w, s, kSceneFields); }
//   Status readValue(const json& v, Scene& s) { return readFields(v, s, kSceneFields, "Scene"); }
//
// A read error names its path ("json: groups[3].id: ..."; see common/json.h).
//
// Values are written by the writeJson overloads below (found by ordinary
// lookup for the basic types, by argument-dependent lookup for records), and
// read by the readValue overloads of common/json.h and of each record.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/text.h"

namespace corvane::common {

// ---- Writing values --------------------------------------------------------

inline void writeJson(JsonWriter& w, const std::string& s) { w.string(s); }
inline void writeJson(JsonWriter& w, const char* s) { w.string(s); }
inline void writeJson(JsonWriter& w, bool b) { w.boolean(b); }
inline void writeJson(JsonWriter& w, int i) { w.integer(i); }
inline void writeJson(JsonWriter& w, std::int64_t i) { w.integer(i); }
inline void writeJson(JsonWriter& w, double d) { w.number(d); }
// A free object; an unset pointer is written as an empty object.
inline void writeJson(JsonWriter& w, const SharedJson& v) {
  if (v) {
    w.value(*v);
  } else {
    w.beginObject();
    w.endObject();
  }
}
// The same for a free object kept as text.
inline void writeJson(JsonWriter& w, const CompactJson& v) {
  if (v) {
    w.compact(v.text());
  } else {
    w.beginObject();
    w.endObject();
  }
}

template <class T>
void writeJson(JsonWriter& w, const std::vector<T>& list);
template <class T>
void writeJson(JsonWriter& w, const std::map<std::string, T>& map);
template <class T>
void writeJson(JsonWriter& w, const std::optional<T>& v);

template <class T>
void writeJson(JsonWriter& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& item : list) writeJson(w, item);
  w.endArray();
}

// Keys sorted by their bytes, as Go writes maps.
template <class T>
void writeJson(JsonWriter& w, const std::map<std::string, T>& map) {
  w.beginObject();
  for (const auto& [k, v] : map) {
    w.key(k);
    writeJson(w, v);
  }
  w.endObject();
}

template <class T>
void writeJson(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    writeJson(w, *v);
  } else {
    w.null();
  }
}

// ---- Emptiness for omitted fields -----------------------------------------
//
// Empty text, zero, false, an empty list or map, an absent optional record.
// A present optional record counts as non-empty even when all its fields are
// empty: it is written as {}.

inline bool isEmptyValue(const std::string& s) { return s.empty(); }
inline bool isEmptyValue(bool b) { return !b; }
inline bool isEmptyValue(int i) { return i == 0; }
inline bool isEmptyValue(std::int64_t i) { return i == 0; }
inline bool isEmptyValue(double d) { return d == 0; }
inline bool isEmptyValue(const SharedJson& v) { return !v || v->empty(); }
inline bool isEmptyValue(const CompactJson& v) { return v.empty(); }
template <class T>
bool isEmptyValue(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class T>
bool isEmptyValue(const std::map<K, T>& v) {
  return v.empty();
}
template <class T>
bool isEmptyValue(const std::optional<T>& v) {
  return !v.has_value();
}

// ---- Field tables ----------------------------------------------------------

enum class Omit : bool {
  Never,  // always written
  Empty,  // left out when isEmptyValue
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Omit omit;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Omit omit = Omit::Never) {
  return Field<R, T>{key, member, omit};
}

// Writes the record's keys into an object the caller has begun (a record
// that embeds another); keep(key) may drop fields for one use.
template <class R, class Table, class Keep>
void writeFieldKeys(JsonWriter& w, const R& r, const Table& table, Keep keep) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = r.*(f.member);
              // A record has no empty form (as Go's omitempty leaves structs
              // alone), so only types with isEmptyValue can be left out.
              if constexpr (requires { isEmptyValue(v); }) {
                if (f.omit == Omit::Empty && isEmptyValue(v)) return;
              }
              if (!keep(f.key)) return;
              w.key(f.key);
              writeJson(w, v);
            }(),
            ...);
      },
      table);
}

template <class R, class Table>
void writeFieldKeys(JsonWriter& w, const R& r, const Table& table) {
  writeFieldKeys(w, r, table, [](std::string_view) { return true; });
}

// Writes the record as an object; keep(key) may drop fields for one use (a
// form of the record that leaves a computed field out).
template <class R, class Table, class Keep>
void writeFields(JsonWriter& w, const R& r, const Table& table, Keep keep) {
  w.beginObject();
  writeFieldKeys(w, r, table, keep);
  w.endObject();
}

template <class R, class Table>
void writeFields(JsonWriter& w, const R& r, const Table& table) {
  w.beginObject();
  writeFieldKeys(w, r, table);
  w.endObject();
}

namespace detail {

// Whether no two keys of the table are equal without regard to ASCII case.
template <class Table>
bool keysFoldApart(const Table& table) {
  std::array<std::string_view, std::tuple_size_v<Table>> keys{};
  std::size_t n = 0;
  std::apply([&](const auto&... f) { ((keys[n++] = f.key), ...); }, table);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (equalFoldAscii(keys[i], keys[j])) return false;
    }
  }
  return true;
}

// keysFoldApart, worked out once for the table a record reader passes every
// time (tables are constants).
template <class Table>
bool keysFoldApartCached(const Table& table) {
  static const Table* const first = &table;
  static const bool apart = keysFoldApart(table);
  return &table == first ? apart : keysFoldApart(table);
}

// J is json (a tree thrown away afterwards: values may be moved out) or
// const json.
template <class J, class R, class Table>
[[nodiscard]] Status readFieldsOf(J& v, R& r, const Table& table, std::string_view record) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(unmarshalError(v, record));
  using Object = std::conditional_t<std::is_const_v<J>, const json::object_t, json::object_t>;
  Object& members = v.template get_ref<Object&>();
  // Exact matches first. When every key of the object matched a field
  // exactly and no two fields' keys fold alike, no absent field can match
  // a key without regard to case, and the case-insensitive scan is skipped.
  std::array<J*, std::tuple_size_v<Table>> found{};
  std::size_t hits = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              auto it = members.find(f.key);
              if (it != members.end()) {
                found[i] = &it->second;
                ++hits;
              }
              ++i;
            }(),
            ...);
      },
      table);
  // A value is moved out only when no other field can read it: found by
  // its own exact key, in a table whose keys all differ.
  const bool apart = keysFoldApartCached(table);
  const bool folded = hits < members.size() || !apart;
  Status status;
  i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              J* member = found[i++];
              const bool exact = member != nullptr;
              if (!member && folded) member = const_cast<J*>(findKeyFolded(v, f.key));
              if (!member) return;
              Status s;
              if constexpr (std::is_const_v<J>) {
                s = readValue(*member, r.*(f.member));
              } else if (exact && apart) {
                s = readValue(std::move(*member), r.*(f.member));
              } else {
                s = readValue(std::as_const(*member), r.*(f.member));
              }
              if (!s && status) status = fail(atJsonPath(s.error(), f.key));
            }(),
            ...);
      },
      table);
  return status;
}

}  // namespace detail

// Reads an object into r, field by field; null leaves r as it was, another
// kind of value is an error naming the record. As Go's decoder does, every
// field is read before the first error is reported, so the caller sees as
// much of the record as could be read. Keys match as readKey's do.
template <class R, class Table>
[[nodiscard]] Status readFields(const json& v, R& r, const Table& table, std::string_view record) {
  return detail::readFieldsOf(v, r, table, record);
}

// The same from a tree that is thrown away afterwards (the caller says so
// with std::move): text and free values are moved out of it (see
// readValue(json&&, ...)).
template <class R, class Table>
[[nodiscard]] Status readFields(json&& v, R& r, const Table& table, std::string_view record) {
  return detail::readFieldsOf(v, r, table, record);
}

// The compact JSON text of a record (or any value writeJson takes).
template <class T>
[[nodiscard]] Result<std::string> toJsonText(const T& v, bool indent = false) {
  JsonWriter w(indent);
  writeJson(w, v);
  return std::move(w).result();
}

}  // namespace corvane::common
