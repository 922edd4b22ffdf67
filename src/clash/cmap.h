#pragma once
// A read-only view of one Clash mapping (a proxy, a group, an option
// mapping) with the five forgiving readers every Clash reader uses: a value
// of the wrong kind reads as the reader's empty value, never as an error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/yaml.h"

namespace corvane::clash {

namespace yaml = common::yaml;

class CMap {
 public:
  CMap() = default;
  // A view of node when it is a mapping whose keys are all texts; an empty
  // view otherwise. The document must outlive the view.
  static CMap of(const yaml::Node* node);

  // True when the view holds a mapping (possibly without entries).
  bool isMapping() const { return node_ != nullptr; }
  bool empty() const { return node_ == nullptr || node_->entries().empty(); }
  const yaml::Node* node() const { return node_; }
  // The value under key, nullptr when absent.
  const yaml::Node* get(std::string_view key) const { return node_ ? node_->find(key) : nullptr; }
  bool has(std::string_view key) const { return get(key) != nullptr; }

  // The value as text: numbers as written, booleans as true/false, texts
  // unchanged; null, lists and mappings give "".
  std::string s(std::string_view key) const;
  // The first white-space-separated field of the value's text read as a
  // decimal integer (saturated when too large), 0 when it is none. Numbers
  // count by their value: 0x1BB is 443, 1.5 is 0.
  std::int64_t i(std::string_view key) const;
  // True only for the YAML boolean true.
  bool b(std::string_view key) const;
  // The value when it is a mapping with text keys.
  CMap m(std::string_view key) const;
  // A list: each item's default text form; a text: its comma-separated
  // parts, trimmed, empty ones dropped; anything else: empty.
  std::vector<std::string> list(std::string_view key) const;

 private:
  explicit CMap(const yaml::Node* node) : node_(node) {}
  const yaml::Node* node_ = nullptr;
};

// The text form s() gives for a node; i() for a node.
std::string scalarText(const yaml::Node* node);
std::int64_t scalarInt(const yaml::Node* node);

}  // namespace corvane::clash
