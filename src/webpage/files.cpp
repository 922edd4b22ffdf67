/*
 * Finds an embedded file by binary search, which needs files() sorted by path in the same byte
 * order.
 */
#include "webpage/files.h"

#include <algorithm>

namespace corvane::webpage {

const File* find(std::string_view path) {
  const auto all = files();
  const auto it =
      std::lower_bound(all.begin(), all.end(), path, [](const File& f, std::string_view p) { return f.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace corvane::webpage
