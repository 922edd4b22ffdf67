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
#include <iterator>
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

// The children of a collection as a range of nodes (Items) or of key and
// value pairs (Entries), read in place from the arena.
class Items;
class Entries;

// A node of the tree: 16 bytes. Nodes, their texts and their child lists
// live in the document's arena (see parse), so reading a document allocates
// in large blocks only. A collection's children lie side by side in the
// arena; numbers are read from the text when asked for, and texts of up to
// eight bytes sit in the node itself.
class Node {
 public:
  Kind kind() const { return static_cast<Kind>(bits_ & kKindMask); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isScalar() const { return kind() != Kind::Sequence && kind() != Kind::Mapping; }
  bool isSequence() const { return kind() == Kind::Sequence; }
  bool isMapping() const { return kind() == Kind::Mapping; }

  // Scalars: the text as written for plain scalars, the decoded value for
  // quoted and block ones. Empty for collections.
  std::string_view text() const {
    if (!isScalar()) return {};
    return (bits_ & kInline) ? std::string_view(inline_, count_) : std::string_view(text_, count_);
  }
  // Bool: its value. Int: the value, INT64_MAX for an unsigned value above
  // it (see isBigUnsigned). Float: the value. Other kinds: false or 0.
  bool boolValue() const;
  std::int64_t intValue() const;
  bool isBigUnsigned() const;
  std::uint64_t uintValue() const;
  double floatValue() const;

  // The text a mapping key compares by: the scalar's text, "" for null.
  std::string_view keyText() const { return isNull() ? std::string_view() : text(); }

  Items items() const;
  Entries entries() const;
  // Mapping: the value under a scalar key with this text (keys are unique
  // after reading). nullptr when absent or not a mapping.
  const Node* find(std::string_view key) const;

  // 1-based line of the node's start in the document.
  int line() const { return static_cast<int>(bits_ >> kLineShift); }
  // Nodes in the subtree with aliases expanded, and its height (both walk
  // the subtree).
  std::size_t expandedSize() const;
  int height() const;

  // The short tag of the node's kind as messages show it ("!!str", "!!seq").
  std::string_view shortTag() const;

 private:
  friend class Composer;
  friend class Items;
  friend class Entries;
  // bits_: the kind (3 bits; 7 is a reference to a node elsewhere, which
  // the child ranges resolve), inline text, merge key, then the line.
  static constexpr std::uint32_t kKindMask = 7;
  static constexpr std::uint32_t kRef = 7;
  static constexpr std::uint32_t kInline = 8;
  static constexpr std::uint32_t kMerge = 16;
  static constexpr int kLineShift = 5;

  // The node a child slot stands for.
  const Node* resolved() const { return (bits_ & kKindMask) == kRef ? target_ : this; }

  union {
    const char* text_ = "";
    const Node* children_;  // Sequence: count_ nodes; Mapping: count_ key and value pairs
    const Node* target_;    // a reference
    char inline_[8];
  };
  std::uint32_t count_ = 0;  // bytes of the text, or items or entries
  std::uint32_t bits_ = 0;
};

class Items {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = const Node*;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = const Node*;
    iterator() = default;
    explicit iterator(const Node* at) : at_(at) {}
    const Node* operator*() const { return at_->resolved(); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++at_;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const Node* at_ = nullptr;
  };
  Items() = default;
  Items(const Node* first, std::size_t count) : first_(first), count_(count) {}
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Node* operator[](std::size_t i) const { return first_[i].resolved(); }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + count_); }

 private:
  const Node* first_ = nullptr;
  std::size_t count_ = 0;
};

class Entries {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;
    iterator() = default;
    explicit iterator(const Node* at) : at_(at) {}
    Entry operator*() const { return Entry{at_[0].resolved(), at_[1].resolved()}; }
    iterator& operator++() {
      at_ += 2;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      at_ += 2;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const Node* at_ = nullptr;
  };
  Entries() = default;
  Entries(const Node* first, std::size_t count) : first_(first), count_(count) {}
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Entry operator[](std::size_t i) const { return Entry{first_[2 * i].resolved(), first_[2 * i + 1].resolved()}; }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + 2 * count_); }

 private:
  const Node* first_ = nullptr;
  std::size_t count_ = 0;
};

inline Items Node::items() const { return isSequence() ? Items(children_, count_) : Items(); }
inline Entries Node::entries() const { return isMapping() ? Entries(children_, count_) : Entries(); }

// Shares ownership of the whole document: every node reached from it stays
// valid while one such pointer lives. share() makes one for any node of the
// same document.
using NodePtr = std::shared_ptr<const Node>;
inline NodePtr share(const NodePtr& owner, const Node* node) { return NodePtr(owner, node); }

struct Limits {
  // Documents above 128 MiB are refused whatever this says: a node keeps
  // its line in 27 bits.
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
