/*
 * Collects what a Clash or sing-box configuration holds besides its nodes: groups, routing rules,
 * DNS overrides, the subscription's own DNS servers and fixed host addresses. Parse looks for a
 * few key names before it spends a YAML parse, then decode checks the shape of the sections and
 * fromTree builds one Extras from them. ParseSingBox takes only the DNS servers, from JSON. The
 * str and strs readers turn loosely typed values into trimmed text, where empty stands for absent.
 * A null result means there was nothing to take; ParseSingBox also gives it for input it cannot
 * read, where Parse returns an error.
 */
#include "clash/extras.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "common/ip.h"
#include "common/text.h"
#include "common/url.h"
#include "common/utf8.h"

namespace corvane::clash {

namespace yaml = common::yaml;
using common::json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Pairs a Clash rule type with the kind stored in a Rule. Several types may share a kind, as
// IP-CIDR and IP-CIDR6 do.
struct RuleKind {
  std::string_view clash;
  std::string_view kind;
};
// Holds only the types whose value needs no rewriting beyond lower case; addRule treats
// DOMAIN-WILDCARD, PROCESS-PATH and RULE-SET on their own after this table. The array size must
// follow the rows: a larger one would leave empty entries at the end.
constexpr std::array<RuleKind, 13> kRuleKinds = {{
    {"DOMAIN", "domain"},
    {"DOMAIN-SUFFIX", "suffix"},
    {"DOMAIN-KEYWORD", "keyword"},
    {"DOMAIN-REGEX", "regex"},
    {"GEOSITE", "geosite"},
    {"GEOIP", "geoip"},
    {"IP-CIDR", "cidr"},
    {"IP-CIDR6", "cidr"},
    {"PROCESS-NAME", "process"},
    {"DST-PORT", "port"},
    {"NETWORK", "network"},
    {"SRC-IP-CIDR", "srcip"},
    {"SRC-IP-CIDR6", "srcip"},
}};

// Public resolvers a subscription may not impose as its own DNS: it would
// only send the user's queries somewhere the user did not choose.
constexpr std::array<std::string_view, 45> kPublicResolvers = {
    // IPv4
    "8.8.8.8",
    "8.8.4.4",
    "1.1.1.1",
    "1.0.0.1",
    "9.9.9.9",
    "149.112.112.112",
    "208.67.222.222",
    "208.67.220.220",
    "94.140.14.14",
    "94.140.15.15",
    "223.5.5.5",
    "223.6.6.6",
    "119.29.29.29",
    "119.28.28.28",
    "180.76.76.76",
    "114.114.114.114",
    "114.114.115.115",
    "1.2.4.8",
    "210.2.4.8",
    "101.226.4.6",
    "117.50.10.10",
    // IPv6
    "2001:4860:4860::8888",
    "2606:4700:4700::1111",
    "2400:3200::1",
    "2400:3200:baba::1",
    // Host names (plain, DNS over HTTPS and over TLS)
    "dns.google",
    "dns.google.com",
    "cloudflare-dns.com",
    "one.one.one.one",
    "1dot1dot1dot1.cloudflare-dns.com",
    "security.cloudflare-dns.com",
    "dns.quad9.net",
    "dns.adguard.com",
    "dns.adguard-dns.com",
    "doh.opendns.com",
    "dns.opendns.com",
    "dns.nextdns.io",
    "doh.dns.sb",
    "dns.alidns.com",
    "doh.pub",
    "dot.pub",
    "dns.pub",
    "doh.360.cn",
    "dot.360.cn",
    "resolver1.opendns.com",
};

// Removes any run of either bracket from both ends, paired or not, so "[::1]" and "::1]" both give
// "::1".
std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string_view cutPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// "+." then "*." removed from the front of a domain key.
std::string_view bareDomain(std::string_view s) { return cutPrefix(cutPrefix(s, "+."), "*."); }

// Expects an Int or a Float node; whatever is not Int is read as a float.
std::string numberText(const yaml::Node& v) {
  if (v.kind() == yaml::Kind::Int) {
    return v.isBigUnsigned() ? std::to_string(v.uintValue()) : std::to_string(v.intValue());
  }
  return common::formatFloatPlain(v.floatValue());
}

// Go's printed form of a JSON value (fmt.Sprint of what encoding/json gives).
void appendGoText(const json& v, std::string& out) {
  if (v.is_null()) {
    out += "<nil>";
  } else if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_integer()) {
    // nlohmann counts unsigned values as integers too, so the sign is told apart here. This branch
    // has to stand before is_number, which would send integers through double and lose digits of
    // large ones.
    out += v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
  } else if (v.is_number()) {
    out += common::formatFloatPlain(v.get<double>());
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const json& item : v) {
      if (!first) out += ' ';
      first = false;
      appendGoText(item, out);
    }
    out += ']';
  } else if (v.is_object()) {
    // The object {"b": 1, "a": [true, null]} prints as map[a:[true <nil>] b:1].
    out += "map[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps keys sorted
      if (!first) out += ' ';
      first = false;
      out += it.key();
      out += ':';
      appendGoText(it.value(), out);
    }
    out += ']';
  }
}

// The IP addresses a hosts value gives: the list's non-empty elements, or
// the value as one text; trimmed; only address literals remain.
std::vector<std::string> hostAddresses(const yaml::Node* value) {
  // A value that is a host name instead of an address gives an empty result, which the callers
  // take as no entry.
  std::vector<std::string> candidates = strs(value);
  if (candidates.empty()) candidates.push_back(str(value));
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    const std::string_view addr = common::trimSpace(c);
    if (common::parseAddr(addr)) out.emplace_back(addr);
  }
  return out;
}

// The mapping's entries sorted by key text (byte order).
std::vector<yaml::Entry> sortedEntries(const yaml::Node* mapping) {
  // Sorting makes the result independent of the order in the document, and the stable sort keeps
  // entries with equal key text as they were. The copied entries still point into the YAML tree,
  // which must outlive them.
  std::vector<yaml::Entry> out;
  if (!mapping || !mapping->isMapping()) return out;
  out.assign(mapping->entries().begin(), mapping->entries().end());
  std::stable_sort(out.begin(), out.end(),
                   [](const yaml::Entry& a, const yaml::Entry& b) { return a.key->keyText() < b.key->keyText(); });
  return out;
}

// Each item of a list that must hold mappings (null items allowed).
[[nodiscard]] common::Status expectMappings(const yaml::Node* list, std::string_view into) {
  if (!list) return common::ok();
  for (const yaml::Node* item : list->items()) {
    // A null item passes here and is dropped later, since readGroup turns it into a group without
    // a name.
    if (!item->isNull() && !item->isMapping()) return common::fail(yaml::unmarshalError(*item, into));
  }
  return common::ok();
}

// The sections after their shape was checked, before they are interpreted. The node pointers lead
// into the YAML tree and are valid only while it lives; the text lists are copies.
struct Doc {
  const yaml::Node* groups = nullptr;
  std::vector<std::string> rules;
  const yaml::Node* providers = nullptr;
  const yaml::Node* policy = nullptr;
  std::vector<std::string> nameservers;
  std::vector<std::string> proxyNameservers;
  const yaml::Node* hosts = nullptr;
};

// Checks all sections before anything is built from them, so one section of the wrong shape fails
// the whole read instead of giving half a result. A root that passes expectRecord without being a
// mapping gives an empty Doc.
[[nodiscard]] common::Result<Doc> decode(const yaml::Node& root) {
  if (auto s = yaml::expectRecord(root); !s) return common::fail(s.error());
  Doc doc;
  if (!root.isMapping()) return doc;
  auto groups = yaml::sequenceAt(root, "proxy-groups");
  if (!groups) return common::fail(groups.error());
  if (auto s = expectMappings(*groups, "a mapping"); !s) return common::fail(s.error());
  doc.groups = *groups;

  auto rules = yaml::textsAt(root, "rules");
  if (!rules) return common::fail(rules.error());
  doc.rules = std::move(*rules);

  auto providers = yaml::mappingAt(root, "rule-providers");
  if (!providers) return common::fail(providers.error());
  // addRule reads fields of these values, so each must be a mapping. A null one is let through,
  // and the RULE-SET lines that name it end up in Skipped.
  if (*providers) {
    for (const yaml::Entry& e : (*providers)->entries()) {
      if (!e.value->isNull() && !e.value->isMapping()) {
        return common::fail(yaml::unmarshalError(*e.value, "a mapping"));
      }
    }
  }
  doc.providers = *providers;

  auto dns = yaml::mappingAt(root, "dns");
  if (!dns) return common::fail(dns.error());
  if (*dns) {
    auto policy = yaml::mappingAt(**dns, "nameserver-policy");
    if (!policy) return common::fail(policy.error());
    doc.policy = *policy;
    auto nameservers = yaml::textsAt(**dns, "nameserver");
    if (!nameservers) return common::fail(nameservers.error());
    doc.nameservers = std::move(*nameservers);
    auto proxyNameservers = yaml::textsAt(**dns, "proxy-server-nameserver");
    if (!proxyNameservers) return common::fail(proxyNameservers.error());
    doc.proxyNameservers = std::move(*proxyNameservers);
  }

  auto hosts = yaml::mappingAt(root, "hosts");
  if (!hosts) return common::fail(hosts.error());
  doc.hosts = *hosts;
  return doc;
}

// Anything but a mapping gives a Group with an empty name, which fromTree leaves out.
Group readGroup(const yaml::Node* g) {
  Group out;
  if (!g || !g->isMapping()) return out;
  out.Name = str(g->find("name"));
  out.Type = str(g->find("type"));
  out.Proxies = strs(g->find("proxies"));
  out.Filter = str(g->find("filter"));
  // Only the YAML boolean counts, not the quoted text "true".
  const auto isTrue = [](const yaml::Node* v) { return v && v->kind() == yaml::Kind::Bool && v->boolValue(); };
  out.All = isTrue(g->find("include-all")) || isTrue(g->find("include-all-proxies"));
  // str gives the same text for 300 and "300", so both forms are accepted; when atoi fails the
  // interval is 0.
  const common::IntParse interval = common::atoi(str(g->find("interval")));
  out.Interval = interval.ok() ? interval.value : 0;
  return out;
}

std::string cleanText(std::string_view text) {
  // Spaces go first, so a byte order mark that follows them is still found at the front.
  std::string_view t = common::trimSpace(text);
  if (t.starts_with(kBom)) t.remove_prefix(kBom.size());
  return common::sanitizeUtf8(t);
}

// A cheap substring test that spares most of the work for documents with nothing to read here. A
// hit inside a comment or a nested key costs only a parse. "nameserver" stands without a colon so
// that it also covers nameserver-policy and proxy-server-nameserver. A newly supported section
// needs its key in this list, or documents holding only that section are passed over.
bool mentionsExtras(std::string_view text) {
  for (std::string_view key : {"proxy-groups:", "rules:", "nameserver", "hosts:"}) {
    if (text.find(key) != std::string_view::npos) return true;
  }
  return false;
}

[[nodiscard]] common::Result<ExtrasPtr> fromTree(const yaml::Node& root) {
  auto doc = decode(root);
  if (!doc) return common::fail(doc.error());

  auto out = std::make_shared<Extras>();
  if (doc->groups) {
    for (const yaml::Node* item : doc->groups->items()) {
      Group g = readGroup(item);
      if (!g.Name.empty()) out->Groups.push_back(std::move(g));
    }
  }
  // The providers go along because a RULE-SET line holds only a provider's name, and the address
  // has to be looked up there.
  for (const std::string& line : doc->rules) out->addRule(line, doc->providers);
  // The hosts section is used twice: here keys such as "+.example.com" count with their prefix cut
  // off, while fixedHosts below accepts plain names only.
  out->DNS = dnsOverrides(doc->policy, doc->hosts);
  out->SubDNS = clashSubDNS(doc->nameservers, doc->proxyNameservers);
  out->Hosts = fixedHosts(doc->hosts);

  // RuleTotal is tested instead of Rules, so a document whose rules were all skipped still gives
  // an Extras that can report them.
  if (out->Groups.empty() && out->RuleTotal == 0 && out->DNS.empty() && !out->SubDNS && !out->Hosts) {
    return ExtrasPtr();
  }
  return ExtrasPtr(std::move(out));
}

}  // namespace

// ---- Value readers ---------------------------------------------------------

std::string str(const yaml::Node* v) {
  if (!v) return {};
  switch (v->kind()) {
    case yaml::Kind::Null: return {};
    case yaml::Kind::String: return std::string(common::trimSpace(v->text()));
    case yaml::Kind::Bool: return v->boolValue() ? "true" : "false";
    case yaml::Kind::Int:
    case yaml::Kind::Float: return numberText(*v);
    // Lists and mappings come out in their printed form, not as empty text, so a caller that
    // cannot use them has to test the kind first, as dnsOverrides does.
    default: return std::string(common::trimSpace(yaml::goText(*v)));
  }
}

// A single text is not taken as a list of one; a caller that accepts both falls back to str, as
// hostAddresses does.
std::vector<std::string> strs(const yaml::Node* v) {
  std::vector<std::string> out;
  if (!v || !v->isSequence()) return out;
  for (const yaml::Node* item : v->items()) {
    if (std::string s = str(item); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// The JSON counterpart of the YAML reader: the number 53 and the text " 53 " both give "53", so
// singBoxServer can treat a port like any other field.
std::string str(const json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(common::trimSpace(v->get_ref<const std::string&>()));
  std::string out;
  appendGoText(*v, out);
  return std::string(common::trimSpace(out));
}

// ---- Rules -----------------------------------------------------------------

void Extras::addRule(std::string_view line, const yaml::Node* providers) {
  // "DOMAIN-SUFFIX, example.com, Proxy, no-resolve" gives four trimmed parts; the first three
  // become type, value and target, and further ones are ignored.
  std::vector<std::string> parts = common::split(line, ",");
  for (std::string& p : parts) p = std::string(common::trimSpace(p));
  const std::string type = common::toUpper(parts.front());
  // Blank lines and the catch-all rule are neither counted nor reported as skipped.
  if (type.empty() || type == "MATCH" || type == "FINAL") return;

  // From here on each line ends in either Rules or Skipped, so RuleTotal stays the sum of both.
  // The LAN case below does neither and therefore takes its count back.
  ++RuleTotal;
  if (parts.size() < 3) {
    Skipped.emplace_back(line);
    return;
  }
  const std::string& value = parts[1];
  const std::string& target = parts[2];

  for (const RuleKind& k : kRuleKinds) {
    if (k.clash != type) continue;
    if (k.kind == "geoip" && common::equalFold(value, "LAN")) {
      // Private addresses are routed directly anyway.
      --RuleTotal;
      return;
    }
    // GEOIP,CN,DIRECT is stored with the value cn. Other values keep their case; lower-casing a
    // regex would change its meaning, as \D would become \d.
    const bool lower = k.kind == "geosite" || k.kind == "geoip";
    Rules.push_back(Rule{std::string(k.kind), lower ? common::toLower(value) : value, target});
    return;
  }

  if (type == "DOMAIN-WILDCARD") {
    Rules.push_back(Rule{"regex", wildcardRegex(value), target});
    return;
  }
  if (type == "PROCESS-PATH") {
    // The rule keeps only the file name, with either kind of slash as separator: /usr/bin/curl
    // gives curl. A path that ends in a separator names no file and is skipped.
    const auto slash = value.find_last_of("/\\");
    if (slash != std::string::npos && slash + 1 == value.size()) {
      Skipped.emplace_back(line);
      return;
    }
    Rules.push_back(Rule{"process", slash == std::string::npos ? value : value.substr(slash + 1), target});
    return;
  }
  if (type == "RULE-SET") {
    // An unknown provider, or one that is null, leaves the address empty, and the line is skipped
    // below.
    const yaml::Node* provider = providers && providers->isMapping() ? providers->find(value) : nullptr;
    const yaml::Node* fields = provider && provider->isMapping() ? provider : nullptr;
    std::string address = fields ? str(fields->find("url")) : std::string();
    // The set counts as mrs when the provider declares that format or when the address ends in
    // .mrs before its query, as in "a.mrs?v=1". Both cases need MrsToSrs, whose empty answer means
    // there is no counterpart; other addresses are kept unchanged.
    if (fields && common::toLower(str(fields->find("format"))) == "mrs") {
      address = MrsToSrs(address);
    } else if (common::hasSuffix(common::toLower(std::string_view(address).substr(0, address.find('?'))), ".mrs")) {
      address = MrsToSrs(address);
    }
    if (address.empty()) {
      Skipped.emplace_back(line);
      return;
    }
    Rules.push_back(Rule{"url", std::move(address), target});
    return;
  }
  Skipped.emplace_back(line);
}

std::string wildcardRegex(std::string_view pattern) {
  // The characters Go's regexp.QuoteMeta escapes; other punctuation is
  // literal in RE2 as it stands and is kept as written.
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  // The pattern "*.Example.com" becomes "^.*\.example\.com$". The anchors make the expression
  // cover the whole name, as the wildcard does.
  const std::string lower = common::toLower(common::trimSpace(pattern));
  std::string out = "^";
  for (char c : lower) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      // Without the backslash the dot in "a.com" would match any character, and "axcom" would pass
      // too.
      if (kMeta.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  out += '$';
  return out;
}

// Turns the address of an mrs rule set in the one repository named here into that of its srs
// counterpart, by changing the branch and the extension. For example,
// meta-rules-dat/raw/meta/a.mrs?v=1 becomes meta-rules-dat/raw/sing/a.srs?v=1. Every address that
// does not fit gives "".
std::string MrsToSrs(std::string_view address) {
  if (address.find("MetaCubeX/meta-rules-dat") == std::string_view::npos) return {};
  std::string_view query;
  std::string_view path = address;
  if (auto q = address.find('?'); q != std::string_view::npos) {
    path = address.substr(0, q);
    query = address.substr(q + 1);
  }
  constexpr std::array<std::string_view, 5> kVariants = {
      "meta-rules-dat/raw/meta/",
      "meta-rules-dat/meta/",
      "meta-rules-dat@meta/",
      "meta-rules-dat/raw/refs/heads/meta/",
      "meta-rules-dat/refs/heads/meta/",
  };
  std::string out;
  for (std::string_view v : kVariants) {
    const auto at = path.find(v);
    if (at == std::string_view::npos) continue;
    // The 5 is the length of "meta/", which all variants end in; a new variant must end in it too,
    // or the cut lands in the wrong place.
    std::string replacement(v.substr(0, v.size() - 5));
    replacement += "sing/";
    out = std::string(path.substr(0, at)) + replacement + std::string(path.substr(at + v.size()));
    break;
  }
  if (out.empty()) return {};
  if (out.size() < 4 || !common::equalFoldAscii(std::string_view(out).substr(out.size() - 4), ".mrs")) return {};
  out.replace(out.size() - 4, 4, ".srs");
  // The query was set aside so that the extension could be tested at the end of the path; it
  // returns unchanged.
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

// ---- DNS -------------------------------------------------------------------

std::vector<store::DNSOverride> dnsOverrides(const yaml::Node* policy, const yaml::Node* hosts) {
  std::vector<store::DNSOverride> out;
  // Holds positions in out, not pointers, because out may move its elements as it grows.
  std::map<std::string, std::size_t> byServer;
  for (const yaml::Entry& e : sortedEntries(policy)) {
    std::string server;
    // Of a list only the first non-empty server is used. A mapping leaves the server empty, so the
    // entry is dropped below.
    if (e.value->isSequence()) {
      // A list whose elements are all empty names no server (its printed
      // form "[]" is no address).
      const std::vector<std::string> listed = strs(e.value);
      if (!listed.empty()) server = listed.front();
    } else if (!e.value->isMapping()) {
      server = str(e.value);
    }
    server = std::string(common::trimSpace(server));
    // These forms name no fixed server address that an override could carry.
    if (server.empty() || server == "system" || server.starts_with("dhcp://")) continue;

    for (const std::string& raw : common::split(e.key->keyText(), ",")) {
      const std::string_view part = common::trimSpace(raw);
      // One key may hold several domains: "+.example.com, geosite:cn, *.example.org" gives
      // example.com and example.org. Parts with a colon, like geosite:cn, are not domain names.
      if (part.empty() || part.find(':') != std::string_view::npos) continue;
      const std::string_view domain = bareDomain(part);
      if (domain.empty()) continue;
      auto it = byServer.find(server);
      // Keys that name the same server are merged into one override, which stands where that
      // server first came up.
      if (it == byServer.end()) {
        store::DNSOverride o;
        o.server = server;
        o.viaProxy = privateServer(server);
        out.push_back(std::move(o));
        it = byServer.emplace(server, out.size() - 1).first;
      }
      out[it->second].domains.emplace_back(domain);
    }
  }

  // Each usable hosts entry becomes an override of its own, after those of the policy, with fixed
  // addresses and no server.
  for (const yaml::Entry& e : sortedEntries(hosts)) {
    std::vector<std::string> ips = hostAddresses(e.value);
    const std::string_view key = bareDomain(e.key->keyText());
    if (ips.empty() || key.empty()) continue;
    store::DNSOverride o;
    o.domains.emplace_back(key);
    o.ips = std::move(ips);
    out.push_back(std::move(o));
  }
  return out;
}

bool privateServer(std::string_view server) {
  std::string_view rest = server;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string host(rest);
  if (auto hp = common::splitHostPort(rest)) host = hp->host;
  auto ip = common::parseAddr(trimBrackets(host));
  return ip && ip->isPrivate();
}

std::optional<store::HostMap> fixedHosts(const yaml::Node* hosts) {
  store::HostMap out;
  for (const yaml::Entry& e : sortedEntries(hosts)) {
    std::string_view key = common::trimSpace(e.key->keyText());
    // The name is stored without its final dot and in lower case, so "Router.Lan." becomes
    // router.lan. NodeHosts brings its server names into the same form; the two must change
    // together or the lookup finds nothing.
    if (key.ends_with('.')) key.remove_suffix(1);
    const std::string name = common::toLower(key);
    // The map is searched by exact name, so wildcard keys have no use in it, and a key with a
    // colon is no host name.
    if (name.empty() || name.find_first_of("*+:") != std::string::npos) continue;
    std::vector<std::string> ips = hostAddresses(e.value);
    // When two keys give the same name the later one in byte order wins: "nas.lan" replaces
    // "Nas.lan", since capitals sort first.
    if (!ips.empty()) out[name] = std::move(ips);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Narrows the hosts to those the given servers use, and gives nullopt when none of them is listed,
// so a caller never gets an empty map.
std::optional<store::HostMap> NodeHosts(const Extras* extras, const std::vector<std::string>& servers) {
  if (!extras || !extras->Hosts) return std::nullopt;
  store::HostMap out;
  for (const std::string& server : servers) {
    std::string_view s = common::trimSpace(server);
    if (s.ends_with('.')) s.remove_suffix(1);
    const std::string name = common::toLower(s);
    if (auto it = extras->Hosts->find(name); it != extras->Hosts->end()) out[name] = it->second;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// An exact comparison: the host has to come in lower case, without port or brackets, which is what
// toLower on the result of dnsHost gives. An IPv6 address matches only in the spelling of the
// table.
bool isPublicResolver(std::string_view host) {
  return std::find(kPublicResolvers.begin(), kPublicResolvers.end(), host) != kPublicResolvers.end();
}

std::string dnsHost(std::string_view address) {
  if (address.find("://") != std::string_view::npos) {
    if (auto u = common::parseUrl(address)) return u->hostname();
  }
  if (auto hp = common::splitHostPort(address)) return std::string(trimBrackets(hp->host));
  return std::string(trimBrackets(address));
}

std::string usableServer(std::string_view entry) {
  std::string_view s = common::trimSpace(entry);
  s = common::trimSpace(s.substr(0, s.find('#')));
  if (s.empty() || s == "system" || s.starts_with("dhcp://") || s.starts_with("rcode://") ||
      s.starts_with("system://")) {
    return {};
  }
  // Lower case serves the comparison only; the server is returned as written.
  if (isPublicResolver(common::toLower(dnsHost(s)))) return {};
  return std::string(s);
}

std::optional<store::GroupDNS> clashSubDNS(const std::vector<std::string>& nameservers,
                                           const std::vector<std::string>& proxyNameservers) {
  // Takes the first entry that usableServer accepts, so a public resolver at the head of the list
  // does not hide a usable server behind it.
  const auto first = [](const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
      if (std::string s = usableServer(entry); !s.empty()) return s;
    }
    return std::string();
  };
  store::GroupDNS dns;
  dns.remote = first(nameservers);
  dns.resolver = first(proxyNameservers);
  // One of the two servers is enough; the other then stays empty.
  if (dns.remote.empty() && dns.resolver.empty()) return std::nullopt;
  return dns;
}

// Builds one address text from either shape of a sing-box DNS server: a ready "address", or
// separate type, server and port fields. "address" wins when both are there. An empty result means
// the server cannot be used here.
std::string singBoxServer(const json& server) {
  if (!server.is_object()) return {};
  const auto field = [&](std::string_view key) {
    auto it = server.find(key);
    return str(it == server.end() ? nullptr : &*it);
  };
  if (std::string address = field("address"); !address.empty()) {
    // These stand for the system's resolver, made-up addresses or fixed replies, not for a server
    // that can be asked.
    if (address == "local" || address.starts_with("dhcp://") || address.starts_with("fakeip") ||
        address.starts_with("rcode://")) {
      return {};
    }
    return address;
  }
  const std::string host = field("server");
  if (host.empty()) return {};
  const std::string port = field("server_port");
  std::string endpoint = host;
  if (!port.empty() && port != "0") {
    // An IPv6 host needs brackets to keep its colons apart from the port: fd00::1 with port 853
    // gives [fd00::1]:853. Without a port the host stays bare.
    endpoint = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
  const std::string type = field("type");
  // Plain UDP is the default and is written without a scheme.
  if (type.empty() || type == "udp") return endpoint;
  if (type == "tcp" || type == "tls" || type == "quic") return type + "://" + endpoint;
  if (type == "https" || type == "h3") {
    std::string path = field("path");
    if (path.empty()) path = "/dns-query";
    return type + "://" + endpoint + path;
  }
  return {};
}

// ---- Entry points ----------------------------------------------------------

common::Result<ExtrasPtr> Parse(std::string_view text) { return Parse(text, nullptr); }

// A tree passed in must belong to the same text, because the key test reads the text while the
// sections come from the tree.
common::Result<ExtrasPtr> Parse(std::string_view input, const yaml::NodePtr& tree) {
  try {
    const std::string text = cleanText(input);
    // Leaves with an empty success, so malformed YAML that mentions none of the keys is not
    // reported as an error.
    if (!mentionsExtras(text)) return ExtrasPtr();
    yaml::NodePtr root = tree;
    if (!root) {
      auto parsed = yaml::parse(text);
      if (!parsed) return common::fail(parsed.error());
      root = std::move(*parsed);
    }
    return fromTree(*root);
  } catch (const std::exception& e) {
    // Exceptions end here as an error value, so a caller has only the Result to check.
    return common::fail(common::Error(std::string("clash extras: ") + e.what()));
  }
}

ExtrasPtr ParseSingBox(std::string_view input) {
  try {
    const std::string text = cleanText(input);
    auto doc = common::parseJson(text);
    if (!doc || !doc->is_object()) return nullptr;
    const json* dns = common::findKey(*doc, "dns");
    if (!dns || !dns->is_object()) return nullptr;
    const json* servers = common::findKey(*dns, "servers");
    if (!servers || !servers->is_array()) return nullptr;
    for (const json& s : *servers) {
      // One item of a wrong kind rejects the whole list before any server is taken from it.
      if (!s.is_object() && !s.is_null()) return nullptr;
    }
    store::GroupDNS sub;
    for (const json& s : *servers) {
      const std::string address = singBoxServer(s);
      // A null item gives an empty address and leaves here, so the detour lookup below deals with
      // objects only.
      if (address.empty() || isPublicResolver(common::toLower(dnsHost(address)))) continue;
      auto it = s.find("detour");
      const std::string detour = str(it == s.end() ? nullptr : &*it);
      // A server reached directly serves as resolver, one behind any other detour as remote. The
      // first of each sort is kept, and later ones do not replace it.
      if (detour.empty() || detour == "direct") {
        if (sub.resolver.empty()) sub.resolver = address;
      } else if (sub.remote.empty()) {
        sub.remote = address;
      }
    }
    if (sub.remote.empty() && sub.resolver.empty()) return nullptr;
    auto out = std::make_shared<Extras>();
    out->SubDNS = std::move(sub);
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace corvane::clash
