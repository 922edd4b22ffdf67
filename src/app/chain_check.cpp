/*
 * Walks the hop list once, testing its length before the store is asked, then each hop for
 * existence, kind and repetition, so that the reply names the earliest fault.
 */
#include "app/chain_check.h"

#include <set>

#include "common/format.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

common::Status checkMembers(const store::Store& st, const std::vector<std::int64_t>& hops) {
  if (hops.size() < kMinChainHops || hops.size() > kMaxChainHops) {
    return common::fail(common::sprintf(T("链式代理需要 %d 到 %d 个节点"), kMinChainHops, kMaxChainHops));
  }
  std::set<std::int64_t> seen;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto hop = st.Profile(hops[i]);
    if (!hop) return common::fail(common::sprintf(T("第 %d 跳的节点已不存在，请替换"), i + 1));
    if (hop->IsChain()) return common::fail(common::sprintf(T("第 %d 跳不能是另一个链式代理"), i + 1));
    // insert reports false for an id already seen: hops 5, 6, 5 fail at the third.
    if (!seen.insert(hop->id).second) return common::fail(common::sprintf(T("“%s”在链路里出现了两次"), hop->name));
  }
  return {};
}

}  // namespace corvane::app
