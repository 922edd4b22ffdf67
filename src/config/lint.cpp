/*
 * Walks a parsed configuration document and gathers a text for each inconsistency it meets, going
 * on after a finding so that one call can report many. Linter first collects the declared tags and
 * user names into sets; the check methods then look references up in those sets, so the collecting
 * pass has to come first. Detours and group members are also recorded as edges of a graph, which
 * is searched for cycles. A last recursive pass checks port and MTU values wherever they occur.
 * The document is only read.
 */
#include "config/lint.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace corvane::config {

namespace {

using common::json;

// Matched by presence alone in checkOutboundList, so a key set to null or {} is reported as well.
constexpr std::string_view kOwnKeys[] = {"corvane_via", "gost", "shadowtls"};
constexpr std::string_view kGroupTypes[] = {"selector", "urltest"};

std::string q(std::string_view s) { return common::quote(s); }

// The result points into obj and lives no longer than it does. A non-object gives nullptr, so
// callers can pass values they have not checked. A key holding JSON null gives a valid pointer, so
// callers test is_null() themselves where null means absent.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Missing, non-text and empty values all come back as "", so a tag of 5 looks the same to the
// caller as no tag.
std::string text(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Groups must list members and may name a default. A missing or non-text type reads as "" and
// makes the entry no group.
bool isGroup(const json& o) {
  const std::string type = text(o, "type");
  for (auto t : kGroupTypes) {
    if (type == t) return true;
  }
  return false;
}

// An integer, or a whole-valued number (the writer prints 443.0 as 443).
bool integral(const json& v, std::int64_t& out) {
  // Unsigned numbers count as integers here too. One above the int64 range turns negative in the
  // conversion and so fails the callers' range checks.
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and the infinities have no integer value, and 2030.5 differs from its truncation 2030.
    // The limit lies just below 2^53 (about 9.007e15), up to which a double holds whole numbers
    // exactly, and it keeps the cast in range.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// Keeps a reference to the document and pointers into it, so the document must outlive the object
// and stay unchanged. run() moves the findings out, so an object serves one run.
class Linter {
 public:
  explicit Linter(const json& doc) : doc_(doc) {}

  std::vector<std::string> run() {
    if (!doc_.is_object()) {
      add("the document is not an object");
      // found_ is a member, so a plain return would copy it.
      return std::move(found_);
    }
    // Fills the tag sets and section pointers that the later checks read; with it moved behind
    // them, good references would look undeclared. The order of the calls is also the order of the
    // findings.
    declare();
    checkOutbounds();
    checkInbounds();
    checkDNS();
    checkRoute();
    checkNumbers(doc_, "");
    return std::move(found_);
  }

 private:
  void add(std::string finding) { found_.push_back(std::move(finding)); }

  // An absent or null list gives nullptr without a finding, a value of another type gives nullptr
  // with one. Callers therefore need a single null test. An empty array is returned as a list.
  const json* list(const json& obj, std::string_view key, std::string_view where) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) {
      add(std::string(where) + " is not a list");
      return nullptr;
    }
    return v;
  }

  // Collects the tags of one list, finding missing and repeated ones.
  void collect(const json* items, std::string_view where, std::set<std::string>& tags) {
    if (!items) return;
    for (std::size_t i = 0; i < items->size(); ++i) {
      const json& o = (*items)[i];
      const std::string at = std::string(where) + "[" + std::to_string(i) + "]";
      if (!o.is_object()) {
        add(at + " is not an object");
        continue;
      }
      // A tag that is not a text counts as missing. Since "" never enters the set, an empty
      // reference cannot resolve later.
      const std::string tag = text(o, "tag");
      if (tag.empty()) {
        add(at + " has no tag");
      } else if (!tags.insert(tag).second) {
        add(at + ": tag " + q(tag) + " is used twice");
      }
    }
  }

  void declare() {
    outs_ = list(doc_, "outbounds", "outbounds");
    ends_ = list(doc_, "endpoints", "endpoints");
    // Both lists feed one set, because a detour or rule may name either kind. Outbounds go first,
    // so a tag shared by the two is reported at the endpoint, as in endpoints[0]: tag "direct" is
    // used twice.
    collect(outs_, "outbounds", outboundTags_);
    collect(ends_, "endpoints", outboundTags_);

    ins_ = list(doc_, "inbounds", "inbounds");
    std::set<std::string> inboundTags;
    collect(ins_, "inbounds", inboundTags);
    inboundTags_ = std::move(inboundTags);
    if (ins_) {
      for (const auto& in : *ins_) {
        const json* users = member(in, "users");
        if (!users || !users->is_array()) continue;
        // The names of all inbounds go into one set, so an auth_user passes when any inbound has
        // that user, even one the rule does not match on.
        for (const auto& u : *users) {
          const std::string name = text(u, "username");
          if (!name.empty()) users_.insert(name);
        }
      }
    }

    if (const json* dns = member(doc_, "dns")) {
      servers_ = list(*dns, "servers", "dns.servers");
      collect(servers_, "dns.servers", dnsTags_);
    }
    if (const json* route = member(doc_, "route")) {
      const json* sets = list(*route, "rule_set", "route.rule_set");
      collect(sets, "route.rule_set", ruleSetTags_);
      if (sets) {
        for (const auto& s : *sets) {
          if (s.is_object() && text(s, "type") == "local" && text(s, "path").empty()) {
            add("rule set " + q(text(s, "tag")) + " has no path");
          }
        }
      }
    }
  }

  void needOutbound(const std::string& where, const std::string& tag) {
    if (!outboundTags_.contains(tag)) add(where + ": outbound " + q(tag) + " is not declared");
  }
  void needServer(const std::string& where, const std::string& tag) {
    if (!dnsTags_.contains(tag)) add(where + ": DNS server " + q(tag) + " is not declared");
  }

  // domain_resolver is a tag or a map naming one under "server".
  void checkResolver(const json& obj, const std::string& where) {
    const json* r = member(obj, "domain_resolver");
    if (!r || r->is_null()) return;
    if (r->is_string()) {
      needServer(where + " domain_resolver", r->get<std::string>());
    } else if (r->is_object()) {
      // A map without a text under "server" looks up "", which is never declared, so it is
      // reported too.
      needServer(where + " domain_resolver", text(*r, "server"));
    } else {
      add(where + ": domain_resolver is neither a tag nor a map");
    }
  }

  // section is both the word used in the findings and the switch for the wireguard check, which
  // concerns outbounds alone.
  void checkOutboundList(const json* items, std::string_view section) {
    if (!items) return;
    for (const auto& o : *items) {
      if (!o.is_object()) continue;
      const std::string tag = text(o, "tag");
      const std::string where = std::string(section) + " " + q(tag);
      for (auto key : kOwnKeys) {
        if (o.contains(key)) add(where + " still carries " + std::string(key));
      }
      if (section == "outbound" && text(o, "type") == "wireguard") {
        add(where + " is a wireguard outbound; the core takes it among the endpoints");
      }
      if (const json* d = member(o, "detour"); d && !d->is_null()) {
        if (!d->is_string()) {
          add(where + ": detour is not a text");
        } else {
          needOutbound(where + " detour", d->get<std::string>());
          // Stored even when the target is undeclared; the cycle search finds no edges there and
          // turns back.
          edges_[tag].push_back(d->get<std::string>());
        }
      }
      checkResolver(o, where);
      if (isGroup(o)) {
        const json* members = member(o, "outbounds");
        // Stays empty when the group has no usable members, so a default is then reported as well.
        std::set<std::string> own;
        if (!members || !members->is_array() || members->empty()) {
          add(where + " has no members");
        } else {
          for (const auto& m : *members) {
            if (!m.is_string()) {
              add(where + ": a member is not a text");
              continue;
            }
            own.insert(m.get<std::string>());
            needOutbound(where + " member", m.get<std::string>());
            edges_[tag].push_back(m.get<std::string>());
          }
        }
        if (const json* def = member(o, "default"); def && !def->is_null()) {
          if (!def->is_string() || !own.contains(def->get<std::string>())) {
            add(where + ": default " + q(def->is_string() ? def->get<std::string>() : std::string()) +
                " is not one of its members");
          }
        }
      }
    }
  }

  void checkOutbounds() {
    checkOutboundList(outs_, "outbound");
    checkOutboundList(ends_, "endpoint");
    // A cycle through detours and group members would have the core dial
    // itself for ever.
    std::map<std::string, int> state;  // 1 on the path, 2 done
    // Depth-first search; true means the walk met a tag still on its own path. With A detouring to
    // B and B to A, visit(A) marks A as 1, visit(B) marks B as 1, and the second visit(A) finds
    // the 1 and returns true up the chain.
    std::function<bool(const std::string&)> visit = [&](const std::string& tag) {
      int& st = state[tag];
      if (st == 1) return true;
      if (st == 2) return false;
      st = 1;
      auto e = edges_.find(tag);
      if (e != edges_.end()) {
        for (const auto& next : e->second) {
          if (visit(next)) {
            // Marked done although a cycle was found, so the loop below does not start again from
            // this tag and report the same cycle under each of its tags.
            state[tag] = 2;
            return true;
          }
        }
      }
      state[tag] = 2;
      return false;
    };
    for (const auto& [tag, next] : edges_) {
      if (state[tag] == 0 && visit(tag)) add("outbound " + q(tag) + " reaches itself through detours or members");
    }
  }

  void checkInbounds() {
    if (!ins_) return;
    for (const auto& in : *ins_) {
      if (!in.is_object()) continue;
      const std::string where = "inbound " + q(text(in, "tag"));
      // An inbound's detour names another inbound, so it is looked up among the inbound tags and
      // not the outbounds.
      if (const json* d = member(in, "detour"); d && d->is_string()) {
        if (!inboundTags_.contains(d->get<std::string>())) add(where + ": detour inbound is not declared");
      }
    }
  }

  void checkDNS() {
    const json* dns = member(doc_, "dns");
    if (!dns) return;
    std::map<std::string, std::string> resolvers;  // tag -> domain_resolver tag
    if (servers_) {
      for (const auto& s : *servers_) {
        if (!s.is_object()) continue;
        const std::string tag = text(s, "tag");
        const std::string where = "DNS server " + q(tag);
        if (const json* d = member(s, "detour"); d && !d->is_null()) {
          if (d->is_string()) {
            needOutbound(where + " detour", d->get<std::string>());
          } else {
            add(where + ": detour is not a text");
          }
        }
        checkResolver(s, where);
        if (const json* r = member(s, "domain_resolver"); r && r->is_string()) resolvers[tag] = r->get<std::string>();
      }
    }
    // A server has at most one entry in resolvers, so each chain is a simple line and a set of
    // seen tags is enough. With a -> b -> a, seen starts as {a}, takes b, then refuses a, which
    // makes the finding. A chain that reaches a tag without an entry ends with cur empty.
    for (const auto& [tag, first] : resolvers) {
      std::set<std::string> seen = {tag};
      std::string cur = first;
      while (!cur.empty()) {
        if (!seen.insert(cur).second) {
          add("DNS server " + q(tag) + " resolves its own name through itself");
          break;
        }
        auto next = resolvers.find(cur);
        cur = next == resolvers.end() ? std::string() : next->second;
      }
    }
    if (const json* rules = list(*dns, "rules", "dns.rules")) {
      for (std::size_t i = 0; i < rules->size(); ++i) {
        checkRule((*rules)[i], "dns.rules[" + std::to_string(i) + "]", true, false);
      }
    }
    if (const json* f = member(*dns, "final"); f && !f->is_null()) {
      if (f->is_string()) {
        needServer("dns.final", f->get<std::string>());
      } else {
        add("dns.final is not a text");
      }
    }
  }

  void checkRoute() {
    const json* route = member(doc_, "route");
    if (!route) return;
    if (const json* rules = list(*route, "rules", "route.rules")) {
      for (std::size_t i = 0; i < rules->size(); ++i) {
        checkRule((*rules)[i], "route.rules[" + std::to_string(i) + "]", false, false);
      }
    }
    if (const json* f = member(*route, "final"); f && !f->is_null()) {
      if (f->is_string()) {
        needOutbound("route.final", f->get<std::string>());
      } else {
        add("route.final is not a text");
      }
    }
    if (const json* r = member(*route, "default_domain_resolver"); r && !r->is_null()) {
      if (r->is_string()) {
        needServer("route.default_domain_resolver", r->get<std::string>());
      } else if (r->is_object()) {
        needServer("route.default_domain_resolver", text(*r, "server"));
      } else {
        add("route.default_domain_resolver is neither a tag nor a map");
      }
    }
  }

  // A text or a list of texts; false (with a finding) for anything else.
  bool texts(const json& v, const std::string& where, std::vector<std::string>& out) {
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
      return true;
    }
    if (v.is_array()) {
      for (const auto& t : v) {
        if (!t.is_string()) {
          add(where + " holds a value that is not a text");
          return false;
        }
        out.push_back(t.get<std::string>());
      }
      return true;
    }
    add(where + " is neither a text nor a list");
    return false;
  }

  // Serves DNS and route rules alike, and calls itself with nested set for the rules inside a
  // logical one. where grows on the way down, for example to route.rules[3].rules[0].
  void checkRule(const json& rule, const std::string& where, bool dnsRule, bool nested) {
    if (!rule.is_object()) {
      add(where + " is not an object");
      return;
    }
    const std::string type = text(rule, "type");
    if (nested) {
      for (std::string_view key : {"action", "outbound", "server"}) {
        if (rule.contains(key)) add(where + ": a rule inside a logical rule carries " + std::string(key));
      }
    }
    if (type == "logical") {
      const std::string mode = text(rule, "mode");
      if (mode != "and" && mode != "or") add(where + ": logical mode " + q(mode) + " is neither and nor or");
      const json* subs = member(rule, "rules");
      if (!subs || !subs->is_array() || subs->empty()) {
        add(where + ": logical rule without rules");
      } else {
        for (std::size_t i = 0; i < subs->size(); ++i) {
          checkRule((*subs)[i], where + ".rules[" + std::to_string(i) + "]", dnsRule, true);
        }
      }
    } else if (!type.empty() && type != "default") {
      add(where + ": unknown rule type " + q(type));
    } else if (rule.contains("rules") || rule.contains("mode")) {
      add(where + ": rules or mode outside a logical rule");
    }

    // The field checks from here on run for logical rules too, so their own outbound or server is
    // resolved as well. texts() appends to this shared buffer, and for ["a", 5] it fails with "a"
    // already stored, so the buffer is cleared after each field even on failure.
    std::vector<std::string> values;
    if (const json* v = member(rule, "outbound"); v && !v->is_null()) {
      if (texts(*v, where + " outbound", values)) {
        for (const auto& t : values) needOutbound(where, t);
      }
      values.clear();
    }
    if (const json* v = member(rule, "server"); v && !v->is_null()) {
      if (!v->is_string()) {
        add(where + ": server is not a text");
      } else {
        needServer(where, v->get<std::string>());
      }
    }
    if (const json* v = member(rule, "inbound"); v && !v->is_null()) {
      if (texts(*v, where + " inbound", values)) {
        for (const auto& t : values) {
          if (!inboundTags_.contains(t)) add(where + ": inbound " + q(t) + " is not declared");
        }
      }
      values.clear();
    }
    if (const json* v = member(rule, "auth_user"); v && !v->is_null()) {
      if (texts(*v, where + " auth_user", values)) {
        for (const auto& t : values) {
          if (!users_.contains(t)) add(where + ": user " + q(t) + " belongs to no inbound");
        }
      }
      values.clear();
    }
    if (const json* v = member(rule, "rule_set"); v && !v->is_null()) {
      if (texts(*v, where + " rule_set", values)) {
        for (const auto& t : values) {
          if (!ruleSetTags_.contains(t)) add(where + ": rule set " + q(t) + " is not declared");
        }
      }
      values.clear();
    }
    if (const json* v = member(rule, "port"); v && !v->is_null()) {
      // A single port is wrapped so that one loop serves both 443 and [443, 8443]. Zero passes;
      // the text "443" does not, because integral() takes numbers only.
      const json list = v->is_array() ? *v : json::array({*v});
      for (const auto& p : list) {
        std::int64_t n = 0;
        if (!integral(p, n) || n < 0 || n > 65535)
          add(where + ": port " + common::canonicalJson(p) + " is not a port number");
      }
    }
  }

  // listen_port, server_port and mtu anywhere in the document.
  void checkNumbers(const json& v, const std::string& path) {
    // path grows with the descent, giving for example inbounds[0].listen_port. Values that are
    // neither array nor object end the recursion.
    if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) checkNumbers(v[i], path + "[" + std::to_string(i) + "]");
      return;
    }
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      const std::string at = path.empty() ? key : path + "." + key;
      if (it.value().is_null()) continue;  // the core reads null as absent
      // Matched by key name at any depth, so a new section of the document needs no call of its
      // own.
      if (key == "listen_port" || key == "server_port") {
        std::int64_t n = 0;
        if (!integral(it.value(), n) || n < 0 || n > 65535) add(at + " is not a port number");
      } else if (key == "mtu") {
        std::int64_t n = 0;
        // Zero is refused here, unlike for ports.
        if (!integral(it.value(), n) || n <= 0 || n > 65535) add(at + " is not a positive integer");
      } else {
        checkNumbers(it.value(), at);
      }
    }
  }

  const json& doc_;
  std::vector<std::string> found_;
  // These four pointers lead into doc_ and stay null when their section is absent or not a list.
  const json* outs_ = nullptr;
  const json* ends_ = nullptr;
  const json* ins_ = nullptr;
  const json* servers_ = nullptr;
  // Holds the endpoint tags as well.
  std::set<std::string> outboundTags_;
  std::set<std::string> inboundTags_;
  std::set<std::string> dnsTags_;
  std::set<std::string> ruleSetTags_;
  std::set<std::string> users_;
  // From an outbound or endpoint tag to its detour and group members. The map's sorted order
  // decides where the cycle search starts.
  std::map<std::string, std::vector<std::string>> edges_;
};

}  // namespace

std::vector<std::string> lintConfig(const json& doc) { return Linter(doc).run(); }

}  // namespace corvane::config
