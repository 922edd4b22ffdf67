/*
 * Moves gost options out of a configuration document and into a running relay. A first pass over
 * the outbounds decides whether a relay is needed. A second registers each plugin outbound with it
 * and collects the SOCKS users and route rules that lead the relay's own connections back through
 * the core. The user name returned by the relay ties these together: it stands in the inbound's
 * user list and in the rules for that outbound. Route and inbounds are written only after the last
 * outbound was accepted.
 */
#include "gost/with_gost.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/ip.h"
#include "i18n/i18n.h"

namespace corvane::gost {

namespace {

using common::json;

// Both passes of rewire ask this, so they agree on which outbounds count. A null or text value is
// treated as no options at all.
bool carriesGost(const json& outbound) {
  if (!outbound.is_object()) return false;
  auto it = outbound.find(kGostKey);
  return it != outbound.end() && it->is_object();
}

std::string textAt(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Goes through numberAsInt, so a port written as 8443.0 still gives 8443. A missing or non-numeric
// port gives an empty text.
std::string portText(const json& obj) {
  auto it = obj.find("server_port");
  std::int64_t port = 0;
  if (it == obj.end() || !common::numberAsInt(*it, port)) return {};
  return std::to_string(port);
}

// The resolver tag of a "domain_resolver" value: a tag, or a map naming one.
std::string resolverOf(const json& outbound) {
  auto it = outbound.find("domain_resolver");
  if (it == outbound.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) return textAt(*it, "server");
  return {};
}

// Limits a rule to one outbound's traffic by its user name; the caller adds what the rule does.
json gostRuleBase(const std::string& user) {
  json rule = json::object();
  rule["inbound"] = json::array({std::string(kGostInbound)});
  rule["auth_user"] = json::array({user});
  return rule;
}

common::Error relayFailed(const common::Error& cause) {
  return common::errorf(i18n::T("gost-plugin 本机中转启动失败：%w"), cause);
}

[[nodiscard]] common::Status rewire(json& doc, const RelayStarter& start) {
  if (!doc.is_object()) return common::ok();
  auto outs = doc.find("outbounds");
  if (outs == doc.end() || !outs->is_array()) return common::ok();
  bool any = false;
  for (const auto& o : *outs) any = any || carriesGost(o);
  if (!any) return common::ok();

  auto started = start ? start() : startRelay();
  if (!started) return common::fail(relayFailed(started.error()));
  std::shared_ptr<Relay> relay = std::move(*started);
  // A starter may succeed and still hand back no relay, which gets its own message.
  if (!relay) return common::fail(relayFailed(common::Error(i18n::T("此版本不含 gost-plugin 中转"))));

  json users = json::array();
  json rules = json::array();
  for (auto& o : *outs) {
    if (!carriesGost(o)) continue;
    // The address and the options must be read here, before the steps below overwrite or erase
    // them.
    std::string server = common::joinHostPort(textAt(o, "server"), portText(o));
    auto listener = relay->add(server, o[std::string(kGostKey)]);
    if (!listener) {
      relay->close();
      return common::fail(relayFailed(listener.error()));
    }
    json user = json::object();
    user["username"] = listener->user;
    user["password"] = relay->password();
    users.push_back(std::move(user));

    std::string resolver = resolverOf(o);
    // Pushed ahead of the detour rule, so the server's name is resolved before the traffic is
    // routed.
    if (!resolver.empty()) {
      json rule = gostRuleBase(listener->user);
      rule["action"] = "resolve";
      rule["server"] = resolver;
      rules.push_back(std::move(rule));
    }
    std::string detour = textAt(o, "detour");
    if (!detour.empty()) {
      json rule = gostRuleBase(listener->user);
      rule["outbound"] = detour;
      rules.push_back(std::move(rule));
    }
    o.erase(std::string(kGostKey));
    o.erase("detour");
    o.erase("domain_resolver");
    o["server"] = "127.0.0.1";
    o["server_port"] = listener->port;
  }
  // Without auth_user this matches every gost user, so it has to follow the per-user rules or it
  // would take their traffic first.
  json rest = json::object();
  rest["inbound"] = json::array({std::string(kGostInbound)});
  rest["outbound"] = "direct";
  rules.push_back(std::move(rest));

  auto route = doc.find("route");
  // A route that is no object is replaced too. The lookup is repeated because the insertion can
  // invalidate the earlier iterator.
  if (route == doc.end() || !route->is_object()) {
    doc["route"] = json::object();
    route = doc.find("route");
  }
  auto old = route->find("rules");
  // The document's own rules come last; a broad one in front could catch the relay's traffic.
  if (old != route->end() && old->is_array()) {
    for (auto& r : *old) rules.push_back(std::move(r));
  }
  (*route)["rules"] = std::move(rules);

  json inbound = json::object();
  inbound["type"] = "socks";
  inbound["tag"] = std::string(kGostInbound);
  inbound["listen"] = "127.0.0.1";
  inbound["listen_port"] = relay->socksPort();
  inbound["users"] = std::move(users);
  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end() || !inbounds->is_array()) {
    doc["inbounds"] = json::array();
    inbounds = doc.find("inbounds");
  }
  inbounds->push_back(std::move(inbound));
  return common::ok();
}

}  // namespace

common::Status withGost(json& doc, const RelayStarter& start) {
  try {
    return rewire(doc, start);
  } catch (const std::exception& e) {
    return common::fail(relayFailed(common::Error(e.what())));
  }
}

common::Status withGost(json& doc) { return withGost(doc, RelayStarter()); }

}  // namespace corvane::gost
