#include "service/gate.h"

#include <array>
#include <span>
#include <unordered_set>

#include "common/files.h"
#include "common/text.h"
#include "service/strict_json.h"

namespace corvane::service {
namespace {

using common::json;

constexpr std::array<std::string_view, 7> kKeptSections = {"log",       "dns",   "inbounds",    "outbounds",
                                                           "endpoints", "route", "experimental"};
// Searched for keys that name files, in this order (the first find is
// reported).
constexpr std::array<std::string_view, 5> kSearchedSections = {"inbounds", "outbounds", "endpoints", "dns", "route"};
constexpr std::array<std::string_view, 3> kLogKeys = {"level", "timestamp", "disabled"};
constexpr std::array<std::string_view, 3> kCacheKeys = {"enabled", "store_fakeip", "store_rdrc"};

constexpr std::string_view kBadConfig = "bad config";
constexpr std::string_view kClashLoopback = "the clash API must listen on 127.0.0.1";
constexpr std::string_view kClashSecret = "the clash API must have a secret";
constexpr std::string_view kOnlyLocal = "only local rule-sets can be used";
constexpr std::string_view kOnlyWireGuard = "only WireGuard endpoints can be used";
constexpr std::string_view kNoHostsFiles = "hosts DNS servers cannot be used";
constexpr std::string_view kFiles = "files cannot be used";
constexpr std::string_view kCertificateProviders = "certificate providers cannot be used";
constexpr std::string_view kTor = "Tor cannot be used";
constexpr std::string_view kSystemProxy = "the system proxy cannot be set";
constexpr std::string_view kLoopbackPrefix = "127.0.0.1:";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Keys with letters that fold onto ASCII are refused before any lookup, so
// ASCII folding is the whole comparison from there on.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalFold(s.substr(s.size() - suffix.size()), suffix);
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

template <class J>
J* member(J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Sets key, dropping the member under any other spelling of it.
void setMember(json& obj, std::string_view key, json value) {
  for (auto it = obj.begin(); it != obj.end();) {
    it = equalFold(it.key(), key) ? obj.erase(it) : std::next(it);
  }
  obj[std::string(key)] = std::move(value);
}

// The text of a member that is a string; empty otherwise.
std::string_view textOf(const json* v) {
  return v && v->is_string() ? std::string_view(v->get_ref<const json::string_t&>()) : std::string_view();
}

bool typeIs(const json& entry, std::string_view type) {
  const json* t = member(entry, "type");
  return t && t->is_string() && t->get_ref<const json::string_t&>() == type;
}

std::string at(std::string_view text, std::string_view location) {
  return std::string(text) + " (" + std::string(location) + ")";
}

// Every object of the document: no key with a letter that folds onto
// ASCII, no key twice under the core's comparison. Depth is bounded here
// too, so the walks below may recurse.
common::Status checkKeys(const json& v, std::string& loc, int depth) {
  if (depth > kMaxJsonDepth) return common::fail(std::string(kBadConfig) + ": nested too deeply");
  const std::size_t mark = loc.size();
  if (v.is_object()) {
    std::unordered_set<std::string> seen;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const std::string_view where = loc.empty() ? std::string_view("config") : std::string_view(loc);
      if (hasFoldingLetter(k)) return common::fail(at("key " + common::quote(k) + " is not allowed", where));
      if (!seen.insert(foldKey(k)).second) return common::fail(at("duplicate key " + common::quote(k), where));
      if (!loc.empty()) loc += '.';
      loc += k;
      if (auto s = checkKeys(it.value(), loc, depth + 1); !s) return s;
      loc.resize(mark);
    }
  } else if (v.is_array()) {
    loc += "[]";
    for (const auto& e : v) {
      if (auto s = checkKeys(e, loc, depth + 1); !s) return s;
    }
    loc.resize(mark);
  }
  return {};
}

common::Status wantObject(const json* v, std::string_view location) {
  if (v && !v->is_object()) return common::fail(std::string(location) + " must be an object");
  return {};
}

// A list whose entries are all objects.
common::Status wantListOfObjects(const json* v, std::string_view location) {
  if (!v) return {};
  if (!v->is_array()) return common::fail(std::string(location) + " must be a list");
  for (const auto& e : *v) {
    if (!e.is_object()) return common::fail(std::string(location) + "[] must hold objects");
  }
  return {};
}

// The forms the core reads its sections in, so that no section reaches the
// core in a shape the checks below would not look into.
common::Status checkShapes(const json& config) {
  for (std::string_view name : {"log", "dns", "route", "experimental"}) {
    if (auto s = wantObject(member(config, name), name); !s) return s;
  }
  for (std::string_view name : {"inbounds", "outbounds", "endpoints"}) {
    if (auto s = wantListOfObjects(member(config, name), name); !s) return s;
  }
  if (const json* route = member(config, "route")) {
    if (auto s = wantListOfObjects(member(*route, "rule_set"), "route.rule_set"); !s) return s;
  }
  if (const json* dns = member(config, "dns")) {
    if (auto s = wantListOfObjects(member(*dns, "servers"), "dns.servers"); !s) return s;
  }
  if (const json* exp = member(config, "experimental")) {
    for (std::string_view name : {"clash_api", "cache_file"}) {
      if (auto s = wantObject(member(*exp, name), "experimental." + std::string(name)); !s) return s;
    }
  }
  return {};
}

// A new object with only the listed members that old had.
json onlyMembers(const json& old, std::span<const std::string_view> keys) {
  json out = json::object();
  for (std::string_view k : keys) {
    if (const json* v = member(old, k)) out[std::string(k)] = *v;
  }
  return out;
}

bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535;
}

common::Status rebuildExperimental(json& config, const std::filesystem::path& workDir) {
  json* exp = member(config, "experimental");
  if (!exp) return {};
  json out = json::object();
  if (const json* api = member(*exp, "clash_api")) {
    // Anyone who reaches the control interface drives the core: only this
    // machine, and only with the secret the starting user chose.
    std::string_view controller = textOf(member(*api, "external_controller"));
    if (!controller.starts_with(kLoopbackPrefix) || !isPort(controller.substr(kLoopbackPrefix.size()))) {
      return common::fail(std::string(kClashLoopback));
    }
    if (textOf(member(*api, "secret")).empty()) return common::fail(std::string(kClashSecret));
    static constexpr std::array<std::string_view, 2> kApiKeys = {"external_controller", "secret"};
    out["clash_api"] = onlyMembers(*api, kApiKeys);
  }
  if (const json* cache = member(*exp, "cache_file")) {
    json c = onlyMembers(*cache, kCacheKeys);
    c["path"] = common::pathToUtf8(workDir / std::string(kCacheFileName));
    out["cache_file"] = std::move(c);
  }
  *exp = std::move(out);
  return {};
}

common::Result<std::vector<std::string>> moveRuleSets(json& config, const std::filesystem::path& ruleSetDir) {
  std::vector<std::string> names;
  json* route = member(config, "route");
  json* sets = route ? member(*route, "rule_set") : nullptr;
  if (!sets) return names;
  for (auto& entry : *sets) {
    if (!typeIs(entry, "local")) return common::fail(std::string(kOnlyLocal));
    const std::string path(textOf(member(entry, "path")));
    const auto slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!isRuleSetFileName(base)) return common::fail("bad rule-set file " + common::quote(path));
    setMember(entry, "path", common::pathToUtf8(ruleSetDir / common::pathFromUtf8(base)));
    setMember(entry, "format", "binary");
    names.push_back(std::move(base));
  }
  return names;
}

// Why a member may not reach the core; empty when it may. parent is the
// location of the object that holds it.
std::string_view refusedMember(std::string_view key, const json& value, std::string_view parent) {
  if (endsWithFold(key, "_path") || endsWithFold(key, "directory")) return kFiles;
  if (equalFold(key, "path") &&
      (endsWithFold(parent, ".tls") || endsWithFold(parent, ".certificate") || endsWithFold(parent, ".ech"))) {
    return kFiles;
  }
  // A Tor configuration file, a file server behind a failed authentication,
  // and downloads of databases or programs.
  for (std::string_view k : {"torrc", "masquerade", "download_url"}) {
    if (equalFold(key, k)) return kFiles;
  }
  if (equalFold(parent, "route") && (equalFold(key, "geoip") || equalFold(key, "geosite"))) return kFiles;
  for (std::string_view k : {"acme", "certificate_provider", "certificate_providers"}) {
    if (equalFold(key, k)) return kCertificateProviders;
  }
  // It would change the service account's proxy settings.
  if (equalFold(key, "set_system_proxy")) return kSystemProxy;
  if (equalFold(key, "type") && value.is_string()) {
    const auto& type = value.get_ref<const json::string_t&>();
    if (equalFold(type, "acme")) return kCertificateProviders;
    if (equalFold(type, "tor")) return kTor;
  }
  return {};
}

bool isFileAddress(const std::string& s) {
  std::string_view t = common::trimSpace(s);
  return startsWithFold(t, "file:");
}

common::Status searchFiles(const json& v, std::string& loc) {
  const std::size_t mark = loc.size();
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const auto why = refusedMember(it.key(), it.value(), loc);
      loc += '.';
      loc += it.key();
      if (!why.empty()) return common::fail(at(why, loc));
      if (auto s = searchFiles(it.value(), loc); !s) return s;
      loc.resize(mark);
    }
  } else if (v.is_array()) {
    loc += "[]";
    for (const auto& e : v) {
      if (auto s = searchFiles(e, loc); !s) return s;
    }
    loc.resize(mark);
  } else if (v.is_string() && isFileAddress(v.get_ref<const json::string_t&>())) {
    return common::fail(at(kFiles, loc));
  }
  return {};
}

bool isDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  for (std::string_view word : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalFold(base, word)) return true;
  }
  if (base.size() == 4 && (startsWithFold(base, "COM") || startsWithFold(base, "LPT"))) {
    return base[3] >= '0' && base[3] <= '9';
  }
  return false;
}

}  // namespace

bool isRuleSetFileName(std::string_view name) {
  constexpr std::string_view kExt = ".srs";
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
                    c == '!' || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return !isDeviceName(name);
}

common::Result<std::vector<std::string>> Sanitize(json& config, const std::filesystem::path& workDir,
                                                  const std::filesystem::path& ruleSetDir) {
  if (!config.is_object()) return common::fail(std::string(kBadConfig));
  std::string loc;
  if (auto s = checkKeys(config, loc, 0); !s) return std::unexpected(std::move(s.error()));

  for (auto it = config.begin(); it != config.end();) {
    bool kept = false;
    for (std::string_view k : kKeptSections) kept = kept || equalFold(it.key(), k);
    it = kept ? std::next(it) : config.erase(it);
  }
  if (auto s = checkShapes(config); !s) return std::unexpected(std::move(s.error()));

  if (json* log = member(config, "log")) *log = onlyMembers(*log, kLogKeys);
  if (auto s = rebuildExperimental(config, workDir); !s) return std::unexpected(std::move(s.error()));
  auto names = moveRuleSets(config, ruleSetDir);
  if (!names) return names;

  if (const json* endpoints = member(config, "endpoints")) {
    for (const auto& e : *endpoints) {
      if (!typeIs(e, "wireguard")) return common::fail(std::string(kOnlyWireGuard));
    }
  }
  // The program writes hosts servers for node names with their addresses
  // inline; one that reads hosts files of the client's choosing is refused.
  if (const json* dns = member(config, "dns")) {
    if (const json* servers = member(*dns, "servers")) {
      for (const auto& s : *servers) {
        if (typeIs(s, "hosts") && member(s, "path")) return common::fail(std::string(kNoHostsFiles));
      }
    }
  }
  for (std::string_view name : kSearchedSections) {
    for (auto it = config.begin(); it != config.end(); ++it) {
      if (!equalFold(it.key(), name)) continue;
      loc = it.key();
      if (auto s = searchFiles(it.value(), loc); !s) return std::unexpected(std::move(s.error()));
    }
  }
  return names;
}

common::Result<Approved> approve(json config, const std::filesystem::path& workDir,
                                 const std::filesystem::path& ruleSetDir) {
  auto names = Sanitize(config, workDir, ruleSetDir);
  if (!names) return std::unexpected(std::move(names.error()));
  auto text = common::toJson(config);
  if (!text) return common::fail(std::string(kBadConfig) + ": " + text.error().message());
  return Approved{std::move(*text), std::move(*names)};
}

common::Result<Approved> approveText(std::string_view text, const std::filesystem::path& workDir,
                                     const std::filesystem::path& ruleSetDir) {
  auto doc = readStrictJson(text);
  if (!doc) return common::fail(std::string(kBadConfig) + ": " + doc.error().message());
  return approve(std::move(*doc), workDir, ruleSetDir);
}

}  // namespace corvane::service
