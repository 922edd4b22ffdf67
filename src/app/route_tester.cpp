/*
 * Predicts the routing of one typed host by walking the configured steps in order, where the first
 * match wins. TestRoute cleans the input with routeHost, answers private and excluded addresses at
 * once, then tries each step with entryMatches. A domain is looked up lazily, when the walk first
 * reaches a step that tests addresses. Rule sets are checked by running the core program, so an
 * answer may start several processes.
 */
#include "app/route_tester.h"

#include <algorithm>
#include <filesystem>

#include "app/window.h"
#include "common/files.h"
#include "common/json_fields.h"
#include "common/regex.h"
#include "common/text.h"
#include "config/build.h"
#include "config/rule_sets.h"
#include "config/rules.h"
#include "core/command.h"
#include "core/context.h"
#include "dns/client.h"
#include "i18n/i18n.h"
#include "psl/suffix_list.h"
#include "ruleset/tags.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

namespace {

using common::field;
using common::Omit;

constexpr auto kRouteMatchFields = std::tuple{
    field("input", &RouteMatch::input),
    field("source", &RouteMatch::source),
    field("index", &RouteMatch::index),
    field("scene", &RouteMatch::scene),
    field("target", &RouteMatch::target),
    field("note", &RouteMatch::note, Omit::Empty),
    field("resolved", &RouteMatch::resolved, Omit::Empty),
};

// Both sides are brought to plain IPv4 where they are mapped, and texts that do not parse are
// skipped.
bool inPrefixes(const common::IpAddr& ip, const std::vector<std::string>& prefixes) {
  const common::IpAddr addr = ip.unmap();
  for (const auto& text : prefixes) {
    auto p = common::parsePrefix(text);
    if (!p) continue;
    common::Prefix prefix(p->addr().unmap(), p->addr().is4In6() ? p->bits() - 96 : p->bits());
    if (prefix.valid() && prefix.contains(addr)) return true;
  }
  return false;
}

bool routeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
         c == ']';
}

}  // namespace

void writeJson(common::JsonWriter& w, const RouteMatch& m) { common::writeFields(w, m, kRouteMatchFields); }

std::optional<std::string> routeHost(std::string_view text) {
  std::string s = common::toLower(common::trimSpace(text));
  std::string_view v = s;
  if (v.starts_with("https://")) v.remove_prefix(8);
  if (v.starts_with("http://")) v.remove_prefix(7);
  if (auto cut = v.find_first_of("/?#"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::string host(v);
  if (auto hp = common::splitHostPort(host)) host = hp->host;
  std::string_view h = host;
  // Brackets can still be here when there was no port to split off, as in "[::1]".
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  if (h.empty() || h.starts_with('-')) return std::nullopt;
  for (char c : h) {
    if (!routeChar(c)) return std::nullopt;
  }
  return std::string(h);
}

bool isPrivateRoute(const common::IpAddr& ip) { return ip.isPrivate() || ip.isLoopback() || ip.isLinkLocalUnicast(); }

// The handlers capture this, so the tester has to outlive the calls made through the registry.
RouteTester::RouteTester(App& app) : app_(app) {
  Registry& ops = app.ops();
  ops.add("TestRoute", {"text"}, [this](std::string text) { return TestRoute(text); });
  ops.add("RootDomain", {"host"}, [this](std::string host) { return RootDomain(host); });
  ops.add("RunningPrograms", [this] { return RunningPrograms(); });
  ops.add("PickProgram", [this] { return PickProgram(); });
}

common::Result<RouteMatch> RouteTester::TestRoute(std::string_view text) {
  auto host = routeHost(text);
  if (!host) return common::fail(T("请输入网址、域名或 IP 地址"));
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  // One copy of the settings serves the whole answer, so a change made meanwhile cannot mix two
  // states.
  const store::Settings s = (*st)->Settings();

  RouteMatch m;
  m.input = *host;
  const auto ip = common::parseAddr(*host);
  const bool isDomain = !ip.has_value();
  std::vector<common::IpAddr> addrs;
  if (ip) {
    if (isPrivateRoute(*ip)) {
      m.source = "private";
      m.target = "direct";
      return m;
    }
    // Routed direct in every mode, not only while TUN mode runs.
    if (inPrefixes(*ip, config::ParseCIDRs(s.tunExclude).prefixes)) {
      m.source = "excluded";
      m.target = "direct";
      return m;
    }
    // Stored unmapped, so that the core is later given the IPv4 text of a mapped address.
    addrs.push_back(ip->unmap());
  }

  const std::vector<config::Entry> steps = config::Entries(s);
  const auto sets = config::RuleSets(steps);
  const bool cnInUse = std::find(sets.begin(), sets.end(), "geosite-cn") != sets.end();
  // An address input needs no lookup, so it counts as decided from the start.
  bool decided = !isDomain;
  // Fills addrs and resolved, or sets a note telling why addresses are not looked at. With addrs
  // empty, the address checks in entryMatches match nothing. It sets decided first, so every early
  // return still counts as done and the lookup is not repeated for later steps.
  const auto decide = [&] {
    decided = true;
    if (ruleSetMatches(ruleset::kGeolocationNotCn, *host)) {
      m.note = T("已知的境外网站不做解析，按域名交给后面的规则，按 IP 判断的规则（IP 段、IP 归属地）不会命中");
      return;
    }
    // The domestic list is consulted when some step uses it. This check comes before any lookup,
    // so a listed domain causes no DNS query.
    if (cnInUse && ruleSetMatches("geosite-cn", *host)) {
      m.note = T("国内网站名单里的域名不做解析，按域名判断，按 IP 判断的规则（IP 段、IP 归属地）不会命中");
      return;
    }
    if (s.bypassResolve == "smart" && cnInUse) {
      auto found = resolveDirect(s.directDns, *host);
      for (const auto& a : found) {
        // One domestic address is enough. The whole answer is then used for the address rules,
        // including its other addresses, while resolved shows the first one.
        if (ruleSetMatches("geoip-cn", a.toString())) {
          m.resolved = found.front().toString();
          addrs = std::move(found);
          return;
        }
      }
      m.note =
          T("直连 DNS 解析出的不是国内地址，改由远程 DNS 经代理解析，试一试不经过代理查询，按 IP 判断的规则（IP 段、IP "
            "归属地）已跳过");
      return;
    }
    if (s.bypassResolve == "direct") {
      auto found = resolveDirect(s.directDns, *host);
      if (found.empty()) {
        m.note = T("直连 DNS 没有解析出这个域名的 IP，按 IP 判断的规则（IP 段、IP 归属地）已跳过");
        return;
      }
      m.resolved = found.front().toString();
      addrs = std::move(found);
      return;
    }
    m.note = T("解析方式是「接管 DNS 解析」，试一试不经过代理查询，按 IP 判断的规则（IP 段、IP 归属地）已跳过");
  };

  for (const auto& step : steps) {
    // This has to run before entryMatches so that this very step already sees the addresses. A
    // domain step matching earlier returns without any DNS query.
    if (!decided && step.HasIP()) decide();
    if (!entryMatches(*host, isDomain, addrs, step)) continue;
    m.source = step.source;
    m.index = step.index;
    m.scene = step.scene;
    m.target = step.target;
    return m;
  }
  m.source = "final";
  m.target = "final";
  m.index = -1;
  return m;
}

// The kinds of condition are alternatives: a single hit in any list makes the step match.
// In-memory comparisons come first, since each rule-set check may start a process.
bool RouteTester::entryMatches(std::string_view host, bool isDomain, const std::vector<common::IpAddr>& addrs,
                               const config::Entry& step) const {
  const config::Matcher& mt = step.matcher;
  if (isDomain) {
    for (const auto& d : mt.domain) {
      if (host == d) return true;
    }
    for (const auto& suffix : mt.suffix) {
      if (host == suffix) return true;
      // The dot check keeps matches on label borders: for suffix "example.org", "sub.example.org"
      // has a dot at index 3 and matches, "badexample.org" has "d" at index 2 and does not. The
      // size check keeps the index from wrapping below zero.
      if (host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.') {
        return true;
      }
    }
    for (const auto& k : mt.keyword) {
      if (host.find(k) != std::string_view::npos) return true;
    }
    for (const auto& pattern : mt.regex) {
      auto re = common::Regex::compile(pattern);
      if (re && re->match(host)) return true;
    }
  }
  for (const auto& a : addrs) {
    if (inPrefixes(a, mt.cidr)) return true;
  }
  for (const auto& tag : mt.sets) {
    // geoip- sets are never asked about names and geosite- sets never about addresses; a tag with
    // neither prefix is tried with both.
    if (isDomain && !tag.starts_with("geoip-") && ruleSetMatches(tag, host)) return true;
    if (!tag.starts_with("geosite-")) {
      for (const auto& a : addrs) {
        if (ruleSetMatches(tag, a.toString())) return true;
      }
    }
  }
  return false;
}

bool RouteTester::ruleSetMatches(std::string_view tag, std::string_view text) const {
  // The text goes on the core's command line: never as an option.
  if (!ruleset::isSafeTag(tag) || text.empty() || text.starts_with('-')) return false;
  const auto file = ruleset::ruleSetFile(common::pathToUtf8(app_.ruleSetDir()), tag);
  std::error_code ec;
  // A rule set whose file is absent counts as no match, so the walk goes on to the next step.
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  auto out = core::RunCommand(core::Context(), app_.corePath(),
                              {"rule-set", "match", "-f", "binary", common::pathToUtf8(file), std::string(text)},
                              kRuleSetMatchLimit);
  return out.status.has_value() && out.output.find("match rules") != std::string::npos;
}

std::vector<common::IpAddr> RouteTester::resolveDirect(std::string_view server, std::string_view domain) const {
  if (hooks_.resolve) return hooks_.resolve(server, domain);
  // A failed lookup becomes an empty list, which callers treat like an answer without addresses.
  auto found = dns::resolveIPv4(server, domain, kResolveLimit);
  return found ? std::move(*found) : std::vector<common::IpAddr>();
}

std::string RouteTester::RootDomain(std::string_view host) const {
  std::string h = common::toLower(common::trimSpace(host));
  if (h.ends_with('.')) h.pop_back();
  if (common::parseAddr(h)) return h;
  std::string root = psl::registrableDomain(h);
  // A host without a registrable domain, such as "co.uk", which is itself a public suffix, is
  // returned in its cleaned form.
  return root.empty() ? h : root;
}

common::Result<std::vector<platform::RunningProgram>> RouteTester::RunningPrograms() {
  return hooks_.runningPrograms ? hooks_.runningPrograms() : platform::RunningPrograms();
}

common::Result<std::string> RouteTester::PickProgram() {
  auto* window = app_.find<WindowOps>();
  auto host = window ? window->host() : nullptr;
  if (!host) return common::fail("no window");
  shell::OpenFileOptions opts;
  opts.title = T("选择程序");
  opts.filters.push_back({T("程序") + " (*.exe)", "*.exe"});
  auto path = host->OpenFileDialog(opts);
  if (!path) return common::fail(path.error());
  // Cancelling is a success with empty text, so callers can tell it from a dialog that failed.
  if (path->empty()) return std::string();
  return common::pathToUtf8(common::pathFromUtf8(*path).filename());
}

}  // namespace corvane::app
