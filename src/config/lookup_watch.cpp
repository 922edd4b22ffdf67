/*
 * Picks failed host lookups out of log lines and ties them to the nodes of the current run. Reset
 * builds the maps from host name to group and node ids; Failed then answers for each line from
 * them, under the same lock.
 */
#include "config/lookup_watch.h"

#include <utility>

#include "common/regex.h"
#include "common/text.h"
#include "config/node_dns.h"
#include "config/tags.h"

namespace corvane::config {

namespace {

// Compiled once, read-only afterwards.
const common::Regex* lookupPattern() {
  // Needs a dot in the name and a colon or space after it: "lookup A.example: no such host" gives
  // "A.example", which FailedLookup lowercases.
  static const common::Result<common::Regex> re =
      common::Regex::compile(R"(lookup ([A-Za-z0-9_.-]+\.[A-Za-z0-9-]+)[:\s])");
  return re ? &*re : nullptr;
}

}  // namespace

std::string FailedLookup(std::string_view line) {
  if (line.find("lookup ") == std::string_view::npos) return {};
  const common::Regex* re = lookupPattern();
  if (!re) return {};
  auto m = re->findSubmatch(line);
  if (!m || m->size() < 2) return {};
  return common::asciiLower((*m)[1]);
}

LookupWatch::LookupWatch(common::Clock& clock) : clock_(clock) {}

void LookupWatch::Reset(const Input& in, const std::map<std::int64_t, bool>& subscription) {
  // The new maps are made before the lock is taken.
  State next;
  if (in.Node) {
    for (const auto& p : Tags(in).profiles) {
      if (!p.outbound) continue;
      std::string name = serverNameOf(*p.outbound.tree());
      if (name.empty()) continue;
      // When nodes share a host, the later one's group wins, but all their ids are kept.
      next.hosts[name] = p.groupId;
      next.nodes[name].push_back(p.id);
    }
    auto sub = subscription.find(in.Node->groupId);
    if (in.Main == 0 && sub != subscription.end() && sub->second && in.Node->outbound) {
      std::string name = serverNameOf(*in.Node->outbound.tree());
      if (!name.empty() && NodeResolver(in.Settings.dnsOverrides, in.GroupDNS, name, in.Node->groupId).empty()) {
        next.offer.insert(std::move(name));
      }
    }
  }
  *state_.lock() = std::move(next);
}

std::optional<LookupFailure> LookupWatch::Failed(std::string_view line) {
  std::string name = FailedLookup(line);
  if (name.empty()) return std::nullopt;

  auto guard = state_.lock();
  State& s = *guard;
  auto host = s.hosts.find(name);
  if (host == s.hosts.end()) return std::nullopt;
  const common::SteadyTime now = clock_.steadyNow();
  LookupFailure out;
  out.Group = host->second;
  out.Host = name;

  auto mark = s.marked.find(name);
  // Node ids go out once per kWindow and name; repeats in between return with Nodes empty.
  if (mark == s.marked.end() || now - mark->second > kWindow) {
    s.marked[name] = now;
    if (auto n = s.nodes.find(name); n != s.nodes.end()) out.Nodes = n->second;
  }

  if (s.offer.contains(name) && !s.warned.contains(out.Group)) {
    std::vector<common::SteadyTime> recent = {now};
    for (const auto& t : s.fails[name]) {
      if (now - t <= kWindow) recent.push_back(t);
    }
    // recent includes this failure, so the warning needs an earlier one within kWindow. warned
    // then silences the group until the next Reset.
    if (recent.size() >= 2) {
      s.warned.insert(out.Group);
      out.Warn = true;
    }
    s.fails[name] = std::move(recent);
  }
  return out;
}

}  // namespace corvane::config
