#include "psl/suffix_list.h"

#include <algorithm>
#include <vector>

namespace corvane::psl {

namespace {

// The suffixes of host that start at a label, longest first: "a.b.c",
// "b.c", "c". None when a label is empty.
std::vector<std::string_view> suffixes(std::string_view host) {
  std::vector<std::string_view> out;
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return out;
  }
  std::size_t at = 0;
  for (;;) {
    out.push_back(host.substr(at));
    auto dot = host.find('.', at);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return out;
}

}  // namespace

SuffixList SuffixList::parse(std::string_view text) {
  SuffixList list;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto end = line.find_first_of(" \t\r");
    line = line.substr(0, end);
    if (line.empty() || line.starts_with("//")) continue;
    if (line.starts_with('!')) {
      list.exceptions_.emplace(line.substr(1));
    } else if (line.starts_with("*.")) {
      list.wildcards_.emplace(line.substr(2));
    } else {
      list.rules_.emplace(line);
    }
  }
  return list;
}

std::string SuffixList::registrableDomain(std::string_view host) const {
  const auto all = suffixes(host);
  if (all.empty()) return {};
  // The number of labels of the public suffix by the prevailing rule: an
  // exception (its rule without the first label), else the longest rule
  // that matches, else the implicit "*".
  std::size_t suffixLabels = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (exceptions_.contains(std::string(all[i]))) {
      suffixLabels = all.size() - i - 1;
      break;
    }
  }
  if (suffixLabels == 0) {
    suffixLabels = 1;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool wildcard = i + 1 < all.size() && wildcards_.contains(std::string(all[i + 1]));
      if (wildcard || rules_.contains(std::string(all[i]))) {
        suffixLabels = std::max(suffixLabels, all.size() - i);
        break;  // longest first: the first match is the longest
      }
    }
  }
  if (suffixLabels >= all.size()) return {};
  return std::string(all[all.size() - suffixLabels - 1]);
}

}  // namespace corvane::psl
