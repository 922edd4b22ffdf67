/*
 * Turns the route part of a parsed config into rule sets and compiled rules, then walks those
 * rules for a connection. Building loads the rule sets first, because conditions look them up by
 * tag, and returns the first problem as an error text instead of a partly built router. Deciding
 * leaves the router unchanged: what sniffing or resolving finds goes into the caller's metadata,
 * where later rules can match on it. A connection that no rule settles goes to the final outbound.
 */
#include "router.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "log.h"

namespace standin {

namespace {

std::expected<std::unique_ptr<RuleSet>, std::string> loadRuleSet(const RuleSetOptions& options) {
  // This empty error is only a starting value: each branch that reaches the end assigns the set,
  // and the others return their own message.
  std::expected<RuleSet, std::string> set = std::unexpected(std::string());
  if (options.type == "inline") {
    set = RuleSet::fromRules(options.rules.is_null() ? json::array() : options.rules);
  } else if (options.type == "local") {
    // Binary mode keeps compiled files intact on systems that translate line endings in text mode.
    std::ifstream in(options.path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("open {}: no such file or directory", options.path));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string format = options.format;
    // The guess is case-sensitive: "a.json" is read as source, while "a.srs" and "a.JSON" count as
    // binary.
    if (format.empty()) format = options.path.ends_with(".json") ? "source" : "binary";
    if (format == "binary" && RuleSet::isForeignBinary(bytes.str())) {
      // Lists compiled by the real core (such as ones carried in the program)
      // must not stop a run; they just never match here.
      logWarn("rule-set[{}]: {} was compiled by the real core; the stand-in matches nothing with it", options.tag,
              options.path);
      set = RuleSet::fromRules(json::array());
    } else if (format == "binary") {
      set = RuleSet::fromBinary(bytes.str());
    } else if (format == "source") {
      set = RuleSet::fromSource(bytes.str());
    } else {
      return std::unexpected(fmt::format("unknown rule-set format: {}", format));
    }
  } else if (options.type == "remote") {
    logWarn("rule-set[{}]: remote rule sets are never fetched by the stand-in; it matches nothing", options.tag);
    set = RuleSet::fromRules(json::array());
  } else {
    return std::unexpected(fmt::format("unknown rule-set type: {}", options.type));
  }
  if (!set) return std::unexpected(set.error());
  return std::make_unique<RuleSet>(std::move(*set));
}

}  // namespace

std::expected<std::unique_ptr<Router>, std::string> Router::build(const Config& config, const Outbounds& outbounds) {
  auto router = std::make_unique<Router>();
  for (const auto& options : config.ruleSets) {
    // Without this check the assignment below would silently replace the earlier set.
    if (router->ruleSets_.contains(options.tag))
      return std::unexpected(fmt::format("duplicate rule-set tag: {}", options.tag));
    auto set = loadRuleSet(options);
    if (!set) return std::unexpected(fmt::format("initialize rule-set[{}]: {}", options.tag, set.error()));
    router->ruleSets_[options.tag] = std::move(*set);
  }
  // Captures the Router itself and not the local unique_ptr, so the pointer stays valid when
  // ownership passes to the caller. The sets it returns still belong to the router.
  RuleSetLookup lookup = [r = router.get()](const std::string& tag) -> const RuleSet* {
    auto it = r->ruleSets_.find(tag);
    return it == r->ruleSets_.end() ? nullptr : it->second.get();
  };

  for (std::size_t i = 0; i < config.routeRules.size(); ++i) {
    const json& raw = config.routeRules[i];
    std::string where = fmt::format("initialize rule[{}]", i);
    auto condition = compileCondition(raw, RuleScope::Route, lookup);
    if (!condition) return std::unexpected(fmt::format("{}: {}", where, condition.error()));
    Rule rule;
    rule.condition = std::move(*condition);
    // Types first: reading a value of the wrong type would throw.
    if (raw.contains("action") && !raw["action"].is_string())
      return std::unexpected(where + ": action: expected a string");
    if (raw.contains("outbound") && !raw["outbound"].is_string())
      return std::unexpected(where + ": outbound: expected a string");
    // A rule without an action is a route rule. A missing outbound becomes empty text, which is an
    // error only for route; other actions ignore the field.
    rule.action = raw.value("action", "route");
    rule.outbound = raw.value("outbound", "");
    std::string shown = rule.action;
    if (rule.action == "route") {
      if (rule.outbound.empty()) return std::unexpected(where + ": missing outbound");
      if (outbounds.find(rule.outbound) == nullptr) {
        return std::unexpected(fmt::format("{}: outbound not found: {}", where, rule.outbound));
      }
      shown = fmt::format("route({})", rule.outbound);
    } else if (rule.action != "reject" && rule.action != "hijack-dns" && rule.action != "sniff" &&
               rule.action != "resolve" && rule.action != "route-options") {
      return std::unexpected(fmt::format("{}: unknown rule action: {}", where, rule.action));
    }
    rule.text = describeCondition(raw) + " => " + shown;
    router->rules_.push_back(std::move(rule));
  }

  // firstTag reads the front of the outbound list, so that list must not be empty when no final is
  // configured.
  router->final_ = config.routeFinal.empty() ? outbounds.firstTag() : config.routeFinal;
  if (outbounds.find(router->final_) == nullptr) {
    return std::unexpected(fmt::format("initialize route: final outbound not found: {}", router->final_));
  }
  return router;
}

// Both references are used across a suspension, so the caller must keep them alive until the
// decision arrives.
awaitable<Decision> Router::decide(Metadata& metadata, const Sniff& sniff) const {
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    if (!rule.condition->match(metadata)) continue;
    logDebug("router: match[{}] {}", i, rule.text);
    if (rule.action == "route") co_return Decision{Decision::Kind::Route, rule.outbound, rule.text};
    if (rule.action == "reject") co_return Decision{Decision::Kind::Reject, "", rule.text};
    if (rule.action == "hijack-dns") co_return Decision{Decision::Kind::HijackDns, "", rule.text};
    // Once a protocol is known, further sniff rules do nothing; while it stays empty, a later one
    // tries again.
    if (rule.action == "sniff" && metadata.protocol.empty()) {
      co_await sniff(metadata);
    } else if (rule.action == "resolve" && !metadata.destination.isAddress()) {
      // A failed lookup doesn't end the walk: the addresses stay as they were and the next rule is
      // tried. The destination itself keeps its name either way.
      auto addresses = NameTable::get().lookup(metadata.destination.host);
      if (addresses) {
        metadata.addresses = *addresses;
      } else {
        logDebug("router: resolve {}: {}", metadata.destination.host, addresses.error());
      }
    }
  }
  co_return Decision{Decision::Kind::Route, final_, "final"};
}

}  // namespace standin
