#pragma once
// The parts of the core's configuration document that the stand-in acts on.
// Sections it has no use for (dns, ntp, certificates...) are accepted and
// left alone; the sections it reads are checked as strictly as it needs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

using json = nlohmann::json;

struct User {
  std::string username;
  std::string password;
};

struct InboundOptions {
  std::string type;
  std::string tag;
  std::string listen;  // as written; empty when absent
  std::uint16_t port = 0;
  std::vector<User> users;
};

struct OutboundOptions {
  std::string type;
  std::string tag;
  bool endpoint = false;  // came from "endpoints"
  std::size_t index = 0;  // position in its list, for error texts
  json raw;               // the whole object
};

struct RuleSetOptions {
  std::string type;  // "local", "inline", "remote"
  std::string tag;
  std::string format;  // "binary" or "source"
  std::string path;
  json rules;  // inline rules
};

struct Config {
  std::string logLevel = "info";
  bool logTimestamp = false;
  bool logDisabled = false;

  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;  // outbounds, then endpoints

  json routeRules = json::array();
  std::string routeFinal;
  std::vector<RuleSetOptions> ruleSets;

  std::string externalController;  // empty: no control interface
  std::string secret;
  bool cacheFile = false;
  std::string cachePath = "cache.db";

  json document;  // the whole document as given, for the configuration lint
};

std::expected<Config, std::string> parseConfig(std::string_view text);

}  // namespace standin
