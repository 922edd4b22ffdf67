#pragma once
// JSON with Go encoding/json behaviour. Parsing uses nlohmann::json; every
// document that is stored, sent to the page, compared or handed to the core
// is written by JsonWriter, never by dump():
//   - records write their fields in declared order (the writer streams);
//   - free maps (nlohmann objects) are written with sorted keys;
//   - < > & U+2028 U+2029 are escaped as \u003c \u003e \u0026 \u2028 \u2029,
//     other control bytes as \u00xx, invalid UTF-8 bytes as \ufffd;
//   - doubles in the shortest round-trip form, whole values without ".0",
//     exponent form (1e-7, 1e+21) outside 1e-6 <= |x| < 1e21; NaN and
//     infinities are errors;
//   - the indented form uses two spaces and "k": v, empty containers {} and
//     [], and no trailing newline.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace corvane::common {

using json = nlohmann::json;
// Outbound maps and other free objects shared read-only between threads;
// copy before changing.
using SharedJson = std::shared_ptr<const json>;

// A free object kept as its compact JSON text (sorted keys, Go's forms), for
// records that hold many of them: the text is a fifth of the tree's memory.
// Shared read-only like SharedJson; tree() parses a fresh copy for callers
// that look inside. Unset (no value at all) differs from "{}".
class CompactJson {
 public:
  CompactJson() = default;
  CompactJson(std::nullptr_t) {}  // NOLINT: unset, as a null SharedJson
  // The tree's compact text; NaN and infinities (never parsed, only built)
  // become null. Implicit, so that a tree can be stored where one was before.
  CompactJson(const SharedJson& tree);  // NOLINT
  CompactJson(const json& tree);        // NOLINT
  // Text already in this compact form (canonicalJson's), taken as it is:
  // for writers that make that form without a tree.
  static CompactJson fromCanonical(std::string text);

  explicit operator bool() const { return text_ != nullptr; }
  // Unset, or an object without members.
  bool empty() const { return !text_ || *text_ == "{}"; }
  // The compact text; "" when unset.
  std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  // How many values share the text (0 when unset), for tests that check a
  // reader hands its values on without keeping them.
  long holders() const { return text_.use_count(); }
  // The value as a tree of its own; nullptr when unset.
  SharedJson tree() const;
  // The same as a tree the caller owns; an object without members when unset.
  json ownedTree() const;
  // One member of the object, read from the text alone (cheaper than the
  // whole tree); nullopt when absent or unset.
  std::optional<json> member(std::string_view key) const;

  // By value: equal texts are equal values.
  friend bool operator==(const CompactJson& a, const CompactJson& b) {
    if (a.text_ == b.text_) return true;
    return a.text_ && b.text_ && *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Inside an object: the next key.
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void integer(std::int64_t i);
  void uinteger(std::uint64_t u);
  // NaN or an infinity makes the whole write fail (see result()).
  void number(double d);
  void null();
  // A free value: objects with sorted keys at every depth.
  void value(const json& v);
  // A value already in this writer's compact form (CompactJson's text),
  // indented when this writer indents.
  void compact(std::string_view text);

  // Convenience for records: key then value.
  template <class V>
  void field(std::string_view k, const V& v) {
    key(k);
    put(v);
  }

  // The text written, or the first error.
  [[nodiscard]] Result<std::string> result() &&;

  // Bytes written and not yet handed on.
  std::size_t buffered() const { return out_.size(); }
  // Hands the bytes written so far to sink and forgets them, so that a long
  // text can go out in pieces; result() then gives only the rest. A failing
  // sink becomes the writer's error, and nothing more is handed on.
  void flushTo(const std::function<Status(std::string_view)>& sink);

 private:
  void put(std::string_view s) { string(s); }
  void put(const std::string& s) { string(s); }
  void put(const char* s) { string(s); }
  void put(bool b) { boolean(b); }
  void put(int i) { integer(i); }
  void put(long i) { integer(i); }
  void put(long long i) { integer(i); }
  void put(unsigned u) { uinteger(u); }
  void put(unsigned long u) { uinteger(u); }
  void put(unsigned long long u) { uinteger(u); }
  void put(double d) { number(d); }
  void put(const json& v) { value(v); }

  void beforeValue();
  void newline();

  std::string out_;
  bool indent_;
  struct Level {
    bool array;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  std::optional<Error> error_;
};

// Writes a free value (sorted keys everywhere). indent: two spaces.
[[nodiscard]] Result<std::string> toJson(const json& v, bool indent = false);
// Canonical compact encoding for "compare by JSON encoding": sorted keys,
// Go's number and string forms. A NaN cannot occur in parsed data; such a
// value encodes as "null" here so comparisons never fail.
std::string canonicalJson(const json& v);
// Go's JSON form of one string (quotes included) and of one double.
std::string jsonQuote(std::string_view s);
// The same written at out, which has room for 6 * s.size() + 2 bytes (the
// longest form); returns the end.
char* writeJsonQuoted(char* out, std::string_view s);
[[nodiscard]] Result<std::string> jsonNumber(double d);

// Parses a JSON text (RFC 8259; no comments, no trailing commas). Invalid
// UTF-8 inside strings is replaced by U+FFFD as Go does. Depth is limited.
[[nodiscard]] Result<json> parseJson(std::string_view text, int maxDepth = 512);

// Takes the elements of chosen arrays of a document while it is parsed, so
// that a long list is never held as one tree: each element is handed on as
// soon as it is complete, and the parse keeps no trace of it.
class JsonArrayReceiver {
 public:
  virtual ~JsonArrayReceiver() = default;
  // Whether the array under this member of the top-level object is handed
  // on element by element (other values under the key stay in the tree).
  virtual bool takes(std::string_view key) const = 0;
  // Such an array starts. A key met again starts over: as in the tree, the
  // later member replaces the earlier one.
  virtual void begin(std::string_view key) = 0;
  // The next element of the array begun last.
  virtual void element(json&& v) = 0;
};

// parseJson, with the arrays the receiver takes left in the tree as empty
// arrays and their elements handed to it. The receiver should not throw;
// what it throws ends the parse as an error. Elements of a text that turns
// out to be invalid later on may have been handed on already.
[[nodiscard]] Result<json> parseJson(std::string_view text, JsonArrayReceiver& receiver, int maxDepth = 512);

// ---- Reading records -----------------------------------------------------
//
// Go's rules: the key matched exactly, then without regard to ASCII case;
// unknown keys ignored; an absent key leaves the field as it was; null
// empties a list or map, leaves a scalar, resets an optional; a wrong type
// is an error; integer fields take only integer literals in range.
//
// A record type R provides `Status readValue(const json&, R&)` in its own
// namespace (found by argument-dependent lookup) and reads its fields with
// the field tables of common/json_fields.h.
//
// A read error names where it happened, like "json: groups[3].id: cannot
// unmarshal string into an int64": each list, map and record level adds its
// step of the path on the way up (atJsonPath).

// The wrong-type error: "json: cannot unmarshal <kind of v> into <into>"
// (a fractional number for an integer: "number 1.5").
[[nodiscard]] Error unmarshalError(const json& v, std::string_view into);
// The error of reading the value at step (a key "id" or an index "[3]") of
// the value being read: its message names the whole path.
[[nodiscard]] Error atJsonPath(const Error& inner, std::string_view step);
// Code of the errors atJsonPath makes; the failed value's error is the cause.
inline constexpr char kJsonPathCode[] = "json-path";

// The member of obj for key, exact match first, then ASCII case-insensitive
// (parsed objects keep no key order, so the first such key by bytes). nullptr when absent or obj is not an
// object.
const json* findKey(const json& obj, std::string_view key);
// The ASCII case-insensitive half of findKey alone.
const json* findKeyFolded(const json& obj, std::string_view key);

[[nodiscard]] Status readValue(const json& v, std::string& out);
[[nodiscard]] Status readValue(const json& v, bool& out);
[[nodiscard]] Status readValue(const json& v, std::int64_t& out);
[[nodiscard]] Status readValue(const json& v, int& out);
[[nodiscard]] Status readValue(const json& v, double& out);
// Keeps any JSON value (the "any" of a record).
[[nodiscard]] Status readValue(const json& v, json& out);
// A free object shared read-only; null resets it; not an object is an error.
[[nodiscard]] Status readValue(const json& v, SharedJson& out);
[[nodiscard]] Status readValue(const json& v, CompactJson& out);

// The same reads from a tree that is thrown away afterwards: text and free
// values are moved out of it instead of copied. Types without such an
// overload read through the const form.
[[nodiscard]] Status readValue(json&& v, std::string& out);
[[nodiscard]] Status readValue(json&& v, json& out);
[[nodiscard]] Status readValue(json&& v, SharedJson& out);
// Frees the read part of the tree at once.
[[nodiscard]] Status readValue(json&& v, CompactJson& out);

// Containers nest (a list of maps, an optional list...): declare them all
// before defining any.
template <class T>
[[nodiscard]] Status readValue(const json& v, std::vector<T>& out);
template <class T>
[[nodiscard]] Status readValue(json&& v, std::vector<T>& out);
template <class T>
[[nodiscard]] Status readValue(const json& v, std::optional<T>& out);
template <class M>
requires requires(M m) {
  typename M::mapped_type;
  m.emplace(std::string(), typename M::mapped_type());
}
[[nodiscard]] Status readValue(const json& v, M& out);

template <class T>
[[nodiscard]] Status readValue(const json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(unmarshalError(v, "a list"));
  std::vector<T> items(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto s = readValue(v[i], items[i]); !s) return fail(atJsonPath(s.error(), "[" + std::to_string(i) + "]"));
  }
  out = std::move(items);
  return {};
}

template <class T>
[[nodiscard]] Status readValue(json&& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(unmarshalError(v, "a list"));
  auto& list = v.get_ref<json::array_t&>();
  std::vector<T> items(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto s = readValue(std::move(list[i]), items[i]); !s) {
      return fail(atJsonPath(s.error(), "[" + std::to_string(i) + "]"));
    }
  }
  out = std::move(items);
  return {};
}

template <class T>
[[nodiscard]] Status readValue(const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return readValue(v, *out);
}

template <class M>
requires requires(M m) {
  typename M::mapped_type;
  m.emplace(std::string(), typename M::mapped_type());
}
[[nodiscard]] Status readValue(const json& v, M& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return fail(unmarshalError(v, "a map"));
  M items;
  for (auto it = v.begin(); it != v.end(); ++it) {
    typename M::mapped_type m{};
    if (auto s = readValue(it.value(), m); !s) return fail(atJsonPath(s.error(), it.key()));
    items.insert_or_assign(it.key(), std::move(m));
  }
  out = std::move(items);
  return {};
}

// Reads obj's member for key into out (see findKey); absent keys leave out.
// The error's path starts with the key.
template <class T>
[[nodiscard]] Status readKey(const json& obj, std::string_view key, T& out) {
  const json* v = findKey(obj, key);
  if (!v) return {};
  if (auto s = readValue(*v, out); !s) return fail(atJsonPath(s.error(), key));
  return {};
}

// Numbers that may be integer or float in stored outbounds (server_port may
// be 443 or 443.0): true with the value when v is a number.
bool numberAsDouble(const json& v, double& out);
// An integral value of v: integers as they are, floats truncated toward zero
// when in int64 range; false otherwise.
bool numberAsInt(const json& v, std::int64_t& out);

}  // namespace corvane::common
