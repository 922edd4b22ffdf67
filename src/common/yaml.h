#pragma once
// A YAML tree built from libyaml's event stream, typed the way Clash and
// other Go programs read their files (go-yaml v3's core schema):
//   - plain scalars are typed: null ("", ~, null, Null, NULL), booleans
//     (true/True/TRUE, false/False/FALSE only; yes/on stay text), integers
//     (decimal, 0x, 0o, 0b, a leading 0 as octal, optional sign, "_"
//     separators), floats (including .inf and .nan); every scalar keeps the
//     text it was written with, so "0123" is still "0123" when read as text;
//   - quoted, block and !!str scalars are text;
//   - of repeated keys in one mapping the last one wins, at every depth;
//   - "<<" merge keys take a mapping or a list of mappings; explicit keys
//     win over merged ones and earlier list entries over later ones; of
//     several "<<" keys in one mapping only the last one merges;
//   - aliases share the anchored node; an alias inside its own anchor, more
//     nodes produced by aliases than the budget allows ("billion laughs"),
//     or nesting deeper than the limit are errors, found while reading.
// Only the first document of a stream is read. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace corvane::common::yaml {

enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping };

class Node;

struct Entry {
  const Node* key = nullptr;
  const Node* value = nullptr;
};

class Node {
 public:
  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isScalar() const { return kind_ != Kind::Sequence && kind_ != Kind::Mapping; }
  bool isSequence() const { return kind_ == Kind::Sequence; }
  bool isMapping() const { return kind_ == Kind::Mapping; }

  // Scalars: the text as written for plain scalars, the decoded value for
  // quoted and block ones. Empty for collections.
  const std::string& text() const { return text_; }
  // Bool: its value. Int: the value, INT64_MAX for an unsigned value above
  // it (see isBigUnsigned). Float: the value.
  bool boolValue() const { return bool_; }
  std::int64_t intValue() const { return int_; }
  bool isBigUnsigned() const { return big_; }
  std::uint64_t uintValue() const { return uint_; }
  double floatValue() const { return float_; }

  // The text a mapping key compares by: the scalar's text, "" for null.
  std::string_view keyText() const { return kind_ == Kind::Null ? std::string_view() : std::string_view(text_); }

  const std::vector<const Node*>& items() const { return items_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // Mapping: the value under a scalar key with this text (keys are unique
  // after reading). nullptr when absent or not a mapping.
  const Node* find(std::string_view key) const;

  // 1-based line of the node's start in the document.
  int line() const { return line_; }
  // Nodes in the subtree with aliases expanded, and its height.
  std::size_t expandedSize() const { return size_; }
  int height() const { return height_; }

  // The short tag of the node's kind as messages show it ("!!str", "!!seq").
  std::string_view shortTag() const;

 private:
  friend class Composer;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool big_ = false;
  bool complete_ = false;  // false while an anchored collection is being read
  bool merge_ = false;     // a "<<" merge key
  int line_ = 0;
  int height_ = 1;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::size_t size_ = 1;
  std::string text_;
  std::vector<const Node*> items_;
  std::vector<Entry> entries_;
};

// Shares ownership of the whole document: every node reached from it stays
// valid while one such pointer lives. share() makes one for any node of the
// same document.
using NodePtr = std::shared_ptr<const Node>;
inline NodePtr share(const NodePtr& owner, const Node* node) { return NodePtr(owner, node); }

struct Limits {
  std::size_t maxBytes = 64u << 20;
  int maxDepth = 128;
  // Nodes that aliases may add to the document beyond the nodes written.
  std::size_t maxAliasNodes = 2'000'000;
};

// Parses the first document of the text. An empty document gives a null
// root. Errors are worded "yaml: line N: ..." like go-yaml's.
[[nodiscard]] Result<NodePtr> parse(std::string_view text, const Limits& limits = {}) noexcept;

// Go's default text form (fmt.Sprint) of a value: scalars as read as text
// ("<nil>" for null), lists as "[a b]", mappings as "map[k:v]" with sorted
// keys.
std::string goText(const Node& node);

// The value as JSON: integers stay integers, mappings become objects keyed
// by keyText(). NaN and infinities stay doubles (the JSON writer refuses
// them).
json toJson(const Node& node);

// ---- Decoding records ----------------------------------------------------
// A record field of the wrong shape fails the whole document, as go-yaml's
// decoder does: "yaml: line N: cannot unmarshal !!str `abc` into a list".

std::string unmarshalError(const Node& node, std::string_view into);
// The root of a record: a mapping, or null for an empty document.
[[nodiscard]] Status expectRecord(const Node& root);
// The member under key: nullptr when absent or null, the node when it has
// the wanted shape, an error otherwise.
[[nodiscard]] Result<const Node*> sequenceAt(const Node& mapping, std::string_view key);
[[nodiscard]] Result<const Node*> mappingAt(const Node& mapping, std::string_view key);
// A text field: any scalar's text ("" for null or absent); a collection is an error.
[[nodiscard]] Result<std::string> textAt(const Node& mapping, std::string_view key);
// A list of texts: each item's text; an item that is a collection is an error.
[[nodiscard]] Result<std::vector<std::string>> textsAt(const Node& mapping, std::string_view key);

}  // namespace corvane::common::yaml
