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
#include <span>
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

// A node of the tree. Nodes, their texts and their child lists live in the
// document's arena (see parse), so a node is small and reading a document
// allocates in large blocks only.
class Node {
 public:
  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isScalar() const { return kind_ != Kind::Sequence && kind_ != Kind::Mapping; }
  bool isSequence() const { return kind_ == Kind::Sequence; }
  bool isMapping() const { return kind_ == Kind::Mapping; }

  // Scalars: the text as written for plain scalars, the decoded value for
  // quoted and block ones. Empty for collections.
  std::string_view text() const { return isScalar() ? std::string_view(text_, count_) : std::string_view(); }
  // Bool: its value. Int: the value, INT64_MAX for an unsigned value above
  // it (see isBigUnsigned). Float: the value. Other kinds: false or 0.
  bool boolValue() const { return kind_ == Kind::Bool && bool_; }
  std::int64_t intValue() const {
    if (kind_ != Kind::Int) return 0;
    return big_ ? INT64_MAX : static_cast<std::int64_t>(number_.u);
  }
  bool isBigUnsigned() const { return kind_ == Kind::Int && big_; }
  std::uint64_t uintValue() const { return kind_ == Kind::Int ? number_.u : 0; }
  double floatValue() const { return kind_ == Kind::Float ? number_.f : 0; }

  // The text a mapping key compares by: the scalar's text, "" for null.
  std::string_view keyText() const { return kind_ == Kind::Null ? std::string_view() : text(); }

  std::span<const Node* const> items() const {
    if (kind_ != Kind::Sequence) return {};
    return {items_, count_};
  }
  std::span<const Entry> entries() const {
    if (kind_ != Kind::Mapping) return {};
    return {entries_, count_};
  }
  // Mapping: the value under a scalar key with this text (keys are unique
  // after reading). nullptr when absent or not a mapping.
  const Node* find(std::string_view key) const;

  // 1-based line of the node's start in the document.
  int line() const { return line_; }
  // Nodes in the subtree with aliases expanded, and its height.
  std::size_t expandedSize() const { return isScalar() ? 1 : number_.size; }
  int height() const { return height_; }

  // The short tag of the node's kind as messages show it ("!!str", "!!seq").
  std::string_view shortTag() const;

 private:
  friend class Composer;
  int line_ = 0;
  int height_ = 1;
  std::uint32_t count_ = 0;  // bytes of the text, or items or entries
  Kind kind_ = Kind::Null;
  bool bool_ : 1 = false;
  bool big_ : 1 = false;
  bool complete_ : 1 = false;  // false while an anchored collection is being read
  bool merge_ : 1 = false;     // a "<<" merge key
  union {
    const char* text_ = "";
    const Node* const* items_;
    const Entry* entries_;
  };
  union Number {
    std::uint64_t u;   // Int: the value's bits
    double f;          // Float
    std::size_t size;  // collections: expandedSize
  } number_{0};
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
