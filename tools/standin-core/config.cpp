/*
 * Turns the text of a configuration document into a Config, or into one error text that names the
 * place of the first problem, such as "inbounds[2].listen_port". parseConfig parses the JSON and
 * hands each section to its reader, which checks types and fills the shared Config. Absent and
 * null values are treated alike: they leave the defaults of the Config in place. The first error
 * ends the work, and no partly filled Config is returned. Keys that no reader asks for are not
 * reported, but they stay available in the stored document.
 */
#include "config.h"

#include <fmt/format.h>

namespace standin {

namespace {

using Result = std::expected<void, std::string>;

// Gives a shared null for an absent key, so callers handle a missing key and an explicit null with
// one is_null check. The reference otherwise points into the given object and is valid only as
// long as that object is unchanged.
const json& member(const json& object, const char* key) {
  static const json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Leaves `out` untouched when the key is absent or null, which is how defaults such as the log
// level "info" survive. An empty string does overwrite it, so callers that need a value test for
// empty afterwards.
Result readString(const json& object, const char* key, std::string& out, const std::string& where) {
  const json& value = member(object, key);
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(fmt::format("{}.{}: expected a string", where, key));
  out = value.get<std::string>();
  return {};
}

// Accepts only true and false; numbers and strings such as 1 or "true" are errors.
Result readBool(const json& object, const char* key, bool& out, const std::string& where) {
  const json& value = member(object, key);
  if (value.is_null()) return {};
  if (!value.is_boolean()) return std::unexpected(fmt::format("{}.{}: expected a boolean", where, key));
  out = value.get<bool>();
  return {};
}

Result readInbound(const json& raw, std::size_t index, InboundOptions& in) {
  std::string where = fmt::format("inbounds[{}]", index);
  if (!raw.is_object()) return std::unexpected(where + ": expected an object");
  if (auto r = readString(raw, "type", in.type, where); !r) return r;
  // Catches an absent, null or empty type alike, since all three leave the string empty.
  if (in.type.empty()) return std::unexpected(where + ": missing type");
  if (auto r = readString(raw, "tag", in.tag, where); !r) return r;
  if (auto r = readString(raw, "listen", in.listen, where); !r) return r;
  const json& port = member(raw, "listen_port");
  if (!port.is_null()) {
    // The range is checked at full width before the narrowing cast below: 65536 would otherwise
    // become port 0. A number written as 80.0 is a float and is refused as well; 0 is accepted.
    if (!port.is_number_integer() || port.get<long long>() < 0 || port.get<long long>() > 65535) {
      return std::unexpected(where + ".listen_port: expected a port number");
    }
    in.port = static_cast<std::uint16_t>(port.get<long long>());
  }
  const json& users = member(raw, "users");
  if (!users.is_null()) {
    if (!users.is_array()) return std::unexpected(where + ".users: expected a list");
    for (std::size_t i = 0; i < users.size(); ++i) {
      // Extends the path of the inbound, so an error reads like "inbounds[0].users[1].password:
      // expected a string".
      std::string userWhere = fmt::format("{}.users[{}]", where, i);
      if (!users[i].is_object()) return std::unexpected(userWhere + ": expected an object");
      User user;
      if (auto r = readString(users[i], "username", user.username, userWhere); !r) return r;
      if (auto r = readString(users[i], "password", user.password, userWhere); !r) return r;
      in.users.push_back(std::move(user));
    }
  }
  return {};
}

// Serves both lists and appends to `out` without clearing it, so the caller's order of calls
// decides the order of entries. `endpoint` marks the origin of each entry and picks the list name
// for error texts.
Result readOutbounds(const json& list, bool endpoint, std::vector<OutboundOptions>& out) {
  const char* name = endpoint ? "endpoints" : "outbounds";
  if (list.is_null()) return {};
  if (!list.is_array()) return std::unexpected(fmt::format("{}: expected a list", name));
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string where = fmt::format("{}[{}]", name, i);
    OutboundOptions o;
    o.endpoint = endpoint;
    // Counts within its own list and not within `out`: the first endpoint has index 0 even when
    // outbounds precede it.
    o.index = i;
    if (!list[i].is_object()) return std::unexpected(where + ": expected an object");
    if (auto r = readString(list[i], "type", o.type, where); !r) return r;
    if (o.type.empty()) return std::unexpected(where + ": missing type");
    if (auto r = readString(list[i], "tag", o.tag, where); !r) return r;
    // An entry without a tag goes by its type, so no tag is left empty after this.
    if (o.tag.empty()) o.tag = o.type;
    // Keeps the whole object, because only type and tag are read here and the options particular
    // to a type are still needed later.
    o.raw = list[i];
    out.push_back(std::move(o));
  }
  return {};
}

Result readRoute(const json& route, Config& config) {
  if (route.is_null()) return {};
  if (!route.is_object()) return std::unexpected("route: expected an object");
  const json& rules = member(route, "rules");
  if (!rules.is_null()) {
    if (!rules.is_array()) return std::unexpected("route.rules: expected a list");
    // Only the outer list is checked; the rules themselves are copied as they stand.
    config.routeRules = rules;
  }
  if (auto r = readString(route, "final", config.routeFinal, "route"); !r) return r;
  const json& sets = member(route, "rule_set");
  // Ends the function early, so anything else read from the route has to come before the rule
  // sets.
  if (sets.is_null()) return {};
  if (!sets.is_array()) return std::unexpected("route.rule_set: expected a list");
  for (std::size_t i = 0; i < sets.size(); ++i) {
    std::string where = fmt::format("route.rule_set[{}]", i);
    if (!sets[i].is_object()) return std::unexpected(where + ": expected an object");
    RuleSetOptions set;
    if (auto r = readString(sets[i], "type", set.type, where); !r) return r;
    if (auto r = readString(sets[i], "tag", set.tag, where); !r) return r;
    if (auto r = readString(sets[i], "format", set.format, where); !r) return r;
    if (auto r = readString(sets[i], "path", set.path, where); !r) return r;
    if (set.tag.empty()) return std::unexpected(where + ": missing tag");
    // A set without a type counts as inline. The value of a given type is not checked here.
    if (set.type.empty()) set.type = "inline";
    // Stays null when the key is absent, as for a set that is read from a path.
    set.rules = member(sets[i], "rules");
    config.ruleSets.push_back(std::move(set));
  }
  return {};
}

Result readExperimental(const json& experimental, Config& config) {
  if (experimental.is_null()) return {};
  if (!experimental.is_object()) return std::unexpected("experimental: expected an object");
  const json& api = member(experimental, "clash_api");
  if (!api.is_null()) {
    if (!api.is_object()) return std::unexpected("experimental.clash_api: expected an object");
    if (auto r = readString(api, "external_controller", config.externalController, "experimental.clash_api"); !r)
      return r;
    if (auto r = readString(api, "secret", config.secret, "experimental.clash_api"); !r) return r;
  }
  const json& cache = member(experimental, "cache_file");
  if (!cache.is_null()) {
    if (!cache.is_object()) return std::unexpected("experimental.cache_file: expected an object");
    if (auto r = readBool(cache, "enabled", config.cacheFile, "experimental.cache_file"); !r) return r;
    if (auto r = readString(cache, "path", config.cachePath, "experimental.cache_file"); !r) return r;
    // An explicit empty path falls back to the same default that an absent one keeps.
    if (config.cachePath.empty()) config.cachePath = "cache.db";
  }
  return {};
}

}  // namespace

std::expected<Config, std::string> parseConfig(std::string_view text) {
  json doc;
  try {
    // Parsing throws on malformed text; the exception is turned into an error here, so callers
    // handle a single way of failing.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("expected a JSON object");

  Config config;
  const json& log = member(doc, "log");
  if (!log.is_null()) {
    if (!log.is_object()) return std::unexpected("log: expected an object");
    // The readers return an expected without a value, which does not convert to one holding a
    // Config, so the error text is wrapped anew here and below.
    if (auto r = readString(log, "level", config.logLevel, "log"); !r) return std::unexpected(r.error());
    if (auto r = readBool(log, "timestamp", config.logTimestamp, "log"); !r) return std::unexpected(r.error());
    if (auto r = readBool(log, "disabled", config.logDisabled, "log"); !r) return std::unexpected(r.error());
  }
  const json& inbounds = member(doc, "inbounds");
  if (!inbounds.is_null()) {
    if (!inbounds.is_array()) return std::unexpected("inbounds: expected a list");
    for (std::size_t i = 0; i < inbounds.size(); ++i) {
      InboundOptions in;
      if (auto r = readInbound(inbounds[i], i, in); !r) return std::unexpected(r.error());
      config.inbounds.push_back(std::move(in));
    }
  }
  // Outbounds go first and endpoints after them into the same vector, the order that Config
  // promises.
  if (auto r = readOutbounds(member(doc, "outbounds"), false, config.outbounds); !r) return std::unexpected(r.error());
  if (auto r = readOutbounds(member(doc, "endpoints"), true, config.outbounds); !r) return std::unexpected(r.error());
  if (auto r = readRoute(member(doc, "route"), config); !r) return std::unexpected(r.error());
  if (auto r = readExperimental(member(doc, "experimental"), config); !r) return std::unexpected(r.error());
  // Has to come last: the readers above work on references into `doc`, and the move leaves it
  // empty.
  config.document = std::move(doc);
  return config;
}

}  // namespace standin
