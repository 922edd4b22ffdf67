/*
 * Turns JSON rule objects into Condition trees that are tested against the Metadata of one
 * connection, and renders the same objects as text. compileCondition picks the logical or the
 * plain compiler, and the logical one calls back into it for its sub-rules. Parsing and validation
 * happen once, at compile time; the results are stored in closures that match() runs later. A
 * compiled rule_set condition keeps raw RuleSet pointers, so those sets must outlive it. Matching
 * reads the Metadata as it is at the call, so names or addresses added between two calls can
 * change the outcome.
 */
#include "rule.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "ruleset.h"

namespace standin {

// A name the client gave wins: sniffedHost is used only when the destination is an address. The
// result is normalized for plain string comparison, so "Example.COM." becomes "example.com", and a
// name made only of dots becomes empty.
std::string Metadata::domain() const {
  std::string name = destination.isAddress() ? sniffedHost : destination.host;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

namespace {

using Item = std::function<bool(const Metadata&)>;

struct Prefix {
  asio::ip::address network;
  unsigned bits = 0;

  bool contains(const asio::ip::address& raw) const {
    auto address = unmapped(raw);
    // Families must agree first. The byte arrays below then have equal length, which lets the loop
    // index both with one counter.
    if (address.is_v4() != network.is_v4()) return false;
    std::vector<unsigned char> a, n;
    if (address.is_v4()) {
      auto x = address.to_v4().to_bytes();
      auto y = network.to_v4().to_bytes();
      a.assign(x.begin(), x.end());
      n.assign(y.begin(), y.end());
    } else {
      auto x = address.to_v6().to_bytes();
      auto y = network.to_v6().to_bytes();
      a.assign(x.begin(), x.end());
      n.assign(y.begin(), y.end());
    }
    unsigned left = bits;
    for (std::size_t i = 0; i < a.size() && left > 0; ++i) {
      unsigned take = std::min(left, 8u);
      unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
      if ((a[i] & mask) != (n[i] & mask)) return false;
      left -= take;
    }
    return true;
  }
};

// Reads "address/bits" or a bare address, which counts as a single host with 32 or 128 bits.
// Callers add the key name to the error text.
std::expected<Prefix, std::string> parsePrefix(const std::string& text) {
  auto slash = text.find('/');
  boost::system::error_code ec;
  // Without a slash, find() gave npos and substr() takes the whole text.
  auto address = asio::ip::make_address(text.substr(0, slash), ec);
  if (ec) return std::unexpected(fmt::format("invalid address: {}", text));
  address = unmapped(address);
  // The limit comes from the address after unmapped(), so it agrees with the family that
  // contains() will compare.
  unsigned max = address.is_v4() ? 32 : 128;
  unsigned bits = max;
  if (slash != std::string::npos) {
    std::string_view digits(text.data() + slash + 1, text.size() - slash - 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The end check refuses trailing text such as "/8x", and the range check refuses "/33" on an
    // IPv4 address. An empty part after the slash is an error too, not a full-length prefix.
    if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size() || bits > max) {
      return std::unexpected(fmt::format("invalid prefix: {}", text));
    }
  }
  return Prefix{address, bits};
}

// A string or a list of strings (the core's "listable" values).
std::expected<std::vector<std::string>, std::string> strings(const json& value, const std::string& key) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
    return out;
  }
  if (!value.is_array()) return std::unexpected(fmt::format("{}: expected a string or a list of strings", key));
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(fmt::format("{}: expected a string or a list of strings", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Takes one integer or a list of integers. Quoted numbers such as "80" are refused, and one bad
// item fails the whole key.
std::expected<std::vector<std::uint16_t>, std::string> ports(const json& value, const std::string& key) {
  std::vector<std::uint16_t> out;
  auto one = [&](const json& item) -> bool {
    if (!item.is_number_integer()) return false;
    auto v = item.get<long long>();
    // Checked before the cast, which would otherwise wrap 65536 to port 0. Port 0 itself is
    // accepted.
    if (v < 0 || v > 65535) return false;
    out.push_back(static_cast<std::uint16_t>(v));
    return true;
  };
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!one(item)) return std::unexpected(fmt::format("{}: expected port numbers", key));
    }
  } else if (!one(value)) {
    return std::unexpected(fmt::format("{}: expected port numbers", key));
  }
  return out;
}

// "a:b", ":b" or "a:".
std::expected<std::pair<unsigned, unsigned>, std::string> portRange(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("invalid port range: {}", text));
  auto read = [](std::string_view digits, unsigned fallback) -> std::optional<unsigned> {
    if (digits.empty()) return fallback;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A second colon is caught here: in "1:2:3" the upper part is "2:3", and from_chars stops
    // before its end.
    if (ec != std::errc{} || end != digits.data() + digits.size() || v > 65535) return std::nullopt;
    return v;
  };
  auto from = read(std::string_view(text).substr(0, colon), 0);
  auto to = read(std::string_view(text).substr(colon + 1), 65535);
  if (!from || !to || *from > *to) return std::unexpected(fmt::format("invalid port range: {}", text));
  return std::pair{*from, *to};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Yields false for an empty address list. A connection known only by name therefore fails the
// ip_cidr, ip_is_private and ip_version conditions until addresses have been filled in.
bool anyAddress(const Metadata& m, const std::function<bool(const asio::ip::address&)>& test) {
  return std::any_of(m.addresses.begin(), m.addresses.end(), test);
}

// Keys that say what to do with a match, not when a rule matches. Both compilers skip them in
// Route scope and refuse them in Headless scope. describeCondition also drops them, so a key added
// here disappears from the rule text as well.
const std::set<std::string> kActionKeys = {"action",
                                           "outbound",
                                           "method",
                                           "no_drop",
                                           "override_address",
                                           "override_port",
                                           "network_strategy",
                                           "fallback_delay",
                                           "udp_disable_domain_unmapping",
                                           "udp_connect",
                                           "udp_timeout",
                                           "tls_fragment",
                                           "tls_fragment_fallback_delay",
                                           "tls_record_fragment",
                                           "sniffer",
                                           "timeout",
                                           "server",
                                           "strategy",
                                           "disable_cache",
                                           "rewrite_ttl",
                                           "client_subnet",
                                           "network_type",
                                           "fallback_network_type"};

// Conditions that depend on things the stand-in never knows of a connection.
const std::set<std::string> kUnknowable = {"process_name",
                                           "process_path",
                                           "process_path_regex",
                                           "package_name",
                                           "user",
                                           "user_id",
                                           "wifi_ssid",
                                           "wifi_bssid",
                                           "network_is_expensive",
                                           "network_is_constrained",
                                           "clash_mode",
                                           "query_type",
                                           "client",
                                           "domain_suffix_regex",
                                           "interface_address",
                                           "network_interface_address",
                                           "default_interface_address",
                                           "source_geoip",
                                           "geoip",
                                           "geosite"};

// Accepted and without effect here.
const std::set<std::string> kIgnored = {"rule_set_ip_cidr_match_source", "rule_set_ip_cidr_accept_empty",
                                        "rule_set_ipcidr_match_source", "type"};

// The first four vectors are groups of alternatives, where one true item is enough; every item in
// `all` must hold. Domain and ip_cidr conditions share `address`, so a rule with both matches on
// either of them.
class PlainRule : public Condition {
 public:
  std::vector<Item> address, sourceAddress, port, sourcePort, all;
  bool invert = false;

  bool match(const Metadata& m) const override {
    auto any = [&](const std::vector<Item>& items) {
      // An empty group puts no limit on the rule. A rule without any conditions thus matches every
      // connection, or none when inverted.
      return items.empty() || std::any_of(items.begin(), items.end(), [&](const Item& i) { return i(m); });
    };
    bool hit = any(address) && any(sourceAddress) && any(port) && any(sourcePort) &&
               std::all_of(all.begin(), all.end(), [&](const Item& i) { return i(m); });
    // Flips the combined result, not the single conditions: with a domain and a port, an inverted
    // rule holds as soon as either one fails.
    return hit != invert;
  }
};

// Owns its sub-rules, which may be logical rules themselves. Their own inverts are applied inside
// their match() calls, before the results are combined here.
class LogicalRule : public Condition {
 public:
  bool orMode = false;
  bool invert = false;
  std::vector<std::unique_ptr<Condition>> rules;

  bool match(const Metadata& m) const override {
    auto test = [&](const std::unique_ptr<Condition>& r) { return r->match(m); };
    // compileLogical refuses an empty list; without that, all_of would return true for "and" with
    // no rules and the condition would match everything.
    bool hit = orMode ? std::any_of(rules.begin(), rules.end(), test) : std::all_of(rules.begin(), rules.end(), test);
    return hit != invert;
  }
};

// Accepts only type, mode, invert, rules and, in Route scope, action keys. Conditions such as port
// belong in the sub-rules; beside them they are an unknown field.
std::expected<std::unique_ptr<Condition>, std::string> compileLogical(const json& rule, RuleScope scope,
                                                                      const RuleSetLookup& ruleSets) {
  auto out = std::make_unique<LogicalRule>();
  for (const auto& [key, value] : rule.items()) {
    if (key == "type") continue;
    if (key == "mode") {
      if (!value.is_string() || (value != "and" && value != "or")) {
        return std::unexpected("logical rule: mode must be \"and\" or \"or\"");
      }
      out->orMode = value == "or";
    } else if (key == "invert") {
      if (!value.is_boolean()) return std::unexpected("invert: expected a boolean");
      out->invert = value.get<bool>();
    } else if (key == "rules") {
      if (!value.is_array() || value.empty()) return std::unexpected("logical rule: rules must be a non-empty list");
      for (const auto& sub : value) {
        // The scope is handed down, so sub-rules of a route rule may use route-only keys such as
        // rule_set and inbound.
        auto compiled = compileCondition(sub, scope, ruleSets);
        if (!compiled) return std::unexpected(compiled.error());
        out->rules.push_back(std::move(*compiled));
      }
    } else if (scope == RuleScope::Route && kActionKeys.contains(key)) {
      continue;
    } else {
      return std::unexpected(fmt::format("logical rule: unknown field \"{}\"", key));
    }
  }
  if (out->rules.empty()) return std::unexpected("logical rule: missing rules");
  // orMode starts as false, which would read a rule without a mode as "and"; this check makes the
  // choice explicit.
  if (!rule.contains("mode")) return std::unexpected("logical rule: missing mode");
  return std::unique_ptr<Condition>(std::move(out));
}

// Each key adds at most one closure, which tries the values of that key as alternatives. The
// closures own copies of the parsed values, so the JSON is not needed once compiling is done.
std::expected<std::unique_ptr<Condition>, std::string> compilePlain(const json& rule, RuleScope scope,
                                                                    const RuleSetLookup& ruleSets) {
  auto out = std::make_unique<PlainRule>();
  for (const auto& [key, value] : rule.items()) {
    auto needStrings = [&]() { return strings(value, key); };
    if (key == "domain" || key == "domain_suffix" || key == "domain_keyword") {
      auto list = needStrings();
      if (!list) return std::unexpected(list.error());
      std::vector<std::string> values;
      // Metadata::domain() returns lower case, so a value with capitals could not match unless it
      // is lowered as well.
      for (auto& v : *list) values.push_back(lower(v));
      if (key == "domain") {
        out->address.push_back([values](const Metadata& m) {
          auto d = m.domain();
          return !d.empty() && std::find(values.begin(), values.end(), d) != values.end();
        });
      } else if (key == "domain_suffix") {
        out->address.push_back([values](const Metadata& m) {
          auto d = m.domain();
          if (d.empty()) return false;
          return std::any_of(values.begin(), values.end(), [&](const std::string& s) {
            if (s.empty()) return false;
            if (s.front() == '.') return d.size() > s.size() && d.ends_with(s);
            return d == s || d.ends_with("." + s);
          });
        });
      } else {
        out->address.push_back([values](const Metadata& m) {
          auto d = m.domain();
          return !d.empty() && std::any_of(values.begin(), values.end(),
                                           [&](const std::string& s) { return d.find(s) != std::string::npos; });
        });
      }
    } else if (key == "domain_regex") {
      auto list = needStrings();
      if (!list) return std::unexpected(list.error());
      // shared_ptr is needed because RE2 cannot be copied while std::function requires copyable
      // closures. Copies of the closure share the compiled patterns.
      std::vector<std::shared_ptr<re2::RE2>> patterns;
      for (auto& v : *list) {
        // The pattern is not lowercased, since that would change classes such as \S into \s. It is
        // tested against a lowercase name, so capital letters in it need a case-insensitive flag
        // to match.
        auto re = std::make_shared<re2::RE2>(v, re2::RE2::Quiet);
        if (!re->ok()) return std::unexpected(fmt::format("domain_regex: invalid expression {}: {}", v, re->error()));
        patterns.push_back(re);
      }
      out->address.push_back([patterns](const Metadata& m) {
        auto d = m.domain();
        // PartialMatch is unanchored, so a pattern must carry its own ^ and $ to cover the whole
        // name.
        return !d.empty() && std::any_of(patterns.begin(), patterns.end(),
                                         [&](const auto& re) { return re2::RE2::PartialMatch(d, *re); });
      });
    } else if (key == "ip_cidr" || key == "source_ip_cidr") {
      auto list = needStrings();
      if (!list) return std::unexpected(list.error());
      std::vector<Prefix> prefixes;
      for (auto& v : *list) {
        auto p = parsePrefix(v);
        if (!p) return std::unexpected(fmt::format("{}: {}", key, p.error()));
        prefixes.push_back(*p);
      }
      if (key == "ip_cidr") {
        out->address.push_back([prefixes](const Metadata& m) {
          return anyAddress(m, [&](const asio::ip::address& a) {
            return std::any_of(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return p.contains(a); });
          });
        });
      } else {
        out->sourceAddress.push_back([prefixes](const Metadata& m) {
          return std::any_of(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return p.contains(m.source); });
        });
      }
    } else if (key == "ip_is_private" || key == "source_ip_is_private") {
      if (!value.is_boolean()) return std::unexpected(fmt::format("{}: expected a boolean", key));
      // false adds no condition at all; it does not ask for a public address.
      if (!value.get<bool>()) continue;
      if (key == "ip_is_private") {
        out->address.push_back([](const Metadata& m) { return anyAddress(m, isPrivateAddress); });
      } else {
        out->sourceAddress.push_back([](const Metadata& m) { return isPrivateAddress(m.source); });
      }
    } else if (key == "port" || key == "source_port") {
      auto list = ports(value, key);
      if (!list) return std::unexpected(list.error());
      bool source = key == "source_port";
      (source ? out->sourcePort : out->port).push_back([values = *list, source](const Metadata& m) {
        auto p = source ? m.sourcePort : m.destination.port;
        return std::find(values.begin(), values.end(), p) != values.end();
      });
    } else if (key == "port_range" || key == "source_port_range") {
      auto list = needStrings();
      if (!list) return std::unexpected(list.error());
      std::vector<std::pair<unsigned, unsigned>> ranges;
      for (auto& v : *list) {
        auto r = portRange(v);
        if (!r) return std::unexpected(fmt::format("{}: {}", key, r.error()));
        ranges.push_back(*r);
      }
      bool source = key == "source_port_range";
      (source ? out->sourcePort : out->port).push_back([ranges, source](const Metadata& m) {
        unsigned p = source ? m.sourcePort : m.destination.port;
        return std::any_of(ranges.begin(), ranges.end(), [&](auto r) { return p >= r.first && p <= r.second; });
      });
    } else if (key == "network") {
      auto list = needStrings();
      if (!list) return std::unexpected(list.error());
      // Goes into `all`, so the network must fit in addition to the address and port groups.
      // Values are compared exactly as written.
      out->all.push_back([values = *list](const Metadata& m) {
        return std::find(values.begin(), values.end(), m.network) != values.end();
      });
    } else if (key == "invert") {
      if (!value.is_boolean()) return std::unexpected("invert: expected a boolean");
      out->invert = value.get<bool>();
    } else if (kUnknowable.contains(key)) {
      out->all.push_back([](const Metadata&) { return false; });
    } else if (kIgnored.contains(key)) {
      continue;
    } else if (scope == RuleScope::Route && kActionKeys.contains(key)) {
      continue;
    } else if (scope == RuleScope::Route && (key == "inbound" || key == "auth_user" || key == "protocol")) {
      auto list = needStrings();
      if (!list) return std::unexpected(list.error());
      out->all.push_back([values = *list, key](const Metadata& m) {
        // All three branches are strings inside m, so the reference stays valid for the search and
        // nothing is copied. A protocol that sniffing has not filled in yet is an empty string
        // here.
        const std::string& have = key == "inbound" ? m.inbound : key == "auth_user" ? m.user : m.protocol;
        return std::find(values.begin(), values.end(), have) != values.end();
      });
    } else if (scope == RuleScope::Route && key == "ip_version") {
      if (!value.is_number_integer() || (value != 4 && value != 6))
        return std::unexpected("ip_version: expected 4 or 6");
      bool v4 = value == 4;
      out->all.push_back([v4](const Metadata& m) {
        // With both an IPv4 and an IPv6 address present, rules for version 4 and version 6 both
        // hold; with no address, neither does.
        return anyAddress(m, [&](const asio::ip::address& a) { return unmapped(a).is_v4() == v4; });
      });
    } else if (scope == RuleScope::Route && key == "rule_set") {
      auto list = needStrings();
      if (!list) return std::unexpected(list.error());
      std::vector<const RuleSet*> sets;
      for (auto& tag : *list) {
        // An empty lookup function would throw when called, so it is treated like an unknown tag.
        const RuleSet* set = ruleSets ? ruleSets(tag) : nullptr;
        if (set == nullptr) return std::unexpected(fmt::format("rule-set not found: {}", tag));
        sets.push_back(set);
      }
      out->all.push_back([sets](const Metadata& m) {
        return std::any_of(sets.begin(), sets.end(), [&](const RuleSet* s) { return s->match(m).has_value(); });
      });
    } else {
      // Catches misspelled keys, and route-only keys such as rule_set or inbound inside a Headless
      // rule.
      return std::unexpected(fmt::format("unknown field \"{}\"", key));
    }
  }
  return std::unique_ptr<Condition>(std::move(out));
}

// A list of one prints as its bare value, so ["a.com"] and "a.com" look alike; longer lists print
// as [a b]. Strings lose their quotes, and other values use their JSON form.
std::string describeValue(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    if (value.size() == 1) return describeValue(value[0]);
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ' ';
      out += describeValue(value[i]);
    }
    return out + "]";
  }
  return value.dump();
}

}  // namespace

std::expected<std::unique_ptr<Condition>, std::string> compileCondition(const json& rule, RuleScope scope,
                                                                        const RuleSetLookup& ruleSets) {
  if (!rule.is_object()) return std::unexpected("rule: expected an object");
  auto type = rule.find("type");
  if (type != rule.end() && *type == "logical") return compileLogical(rule, scope, ruleSets);
  // A missing, empty or "default" type means a plain rule. A type that is not a string differs
  // from all of these and ends in the error too.
  if (type != rule.end() && *type != "default" && *type != "") {
    return std::unexpected(fmt::format("unknown rule type: {}", describeValue(*type)));
  }
  return compilePlain(rule, scope, ruleSets);
}

// Keys come out in sorted order, because nlohmann::json stores objects in a std::map; a rule
// written as protocol, then domain, prints the domain first. A logical rule reads like
// "logical((port=8443) || (port_range=9000:9100))".
std::string describeCondition(const json& rule) {
  if (!rule.is_object()) return "";
  if (rule.value("type", "") == "logical") {
    std::string joiner = rule.value("mode", "") == "or" ? " || " : " && ";
    std::string out = "logical(";
    // operator[] on a const json must not be used for an absent key, hence the contains() test.
    const auto& rules = rule.contains("rules") ? rule["rules"] : json::array();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (i) out += joiner;
      out += "(" + describeCondition(rules[i]) + ")";
    }
    out += ")";
    // The plain branch prints invert through its key loop; here it has to be added by hand.
    if (rule.value("invert", false)) out += " invert=true";
    return out;
  }
  std::string out;
  for (const auto& [key, value] : rule.items()) {
    if (kActionKeys.contains(key) || key == "type") continue;
    if (!out.empty()) out += ' ';
    out += key + "=" + describeValue(value);
  }
  return out;
}

// Covers more than private networks: loopback, link-local, multicast, unspecified and broadcast
// addresses count as well.
bool isPrivateAddress(const asio::ip::address& raw) {
  auto address = unmapped(raw);
  // The array size must equal the number of entries, since a shorter list would leave null
  // pointers for the loop below. Each text must parse too, as the result is dereferenced without a
  // check.
  static const std::array<const char*, 15> kPrivate = {
      "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",        "169.254.0.0/16",
      "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",   "255.255.255.255/32", "::/128",
      "::1/128",       "fc00::/7",       "fe80::/10",     "ff00::/8",           "100::/64"};
  // Parsed once, on the first call. Initialization of a local static is thread-safe, and later
  // calls only read the vector.
  static const std::vector<Prefix> prefixes = [] {
    std::vector<Prefix> out;
    for (const char* text : kPrivate) out.push_back(*parsePrefix(text));
    return out;
  }();
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return p.contains(address); });
}

}  // namespace standin
