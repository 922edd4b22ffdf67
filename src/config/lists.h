#pragma once
// Small list helpers shared by the configuration steps.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane::config {

// A JSON array of the texts, [] when there are none.
inline common::json textList(const std::vector<std::string>& values) {
  common::json list = common::json::array();
  for (const auto& v : values) list.push_back(v);
  return list;
}

inline bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace corvane::config
