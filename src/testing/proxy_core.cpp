#include "testing/proxy_core.h"

namespace corvane::testing {

common::json proxyCoreConfig(int inboundPort, std::string_view controller, std::string_view secret) {
  using common::json;
  json user = {{"username", kProxyUser}, {"password", kProxyPassword}};
  return json{
      {"log", {{"level", "info"}}},
      {"inbounds", json::array({{{"type", "mixed"},
                                 {"tag", "mixed-in"},
                                 {"listen", "127.0.0.1"},
                                 {"listen_port", inboundPort},
                                 {"users", json::array({user})}}})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"final", "direct"}}},
      {"experimental", {{"clash_api", {{"external_controller", controller}, {"secret", secret}}}}},
  };
}

std::string proxyCoreUrl(int inboundPort) {
  return "http://" + std::string(kProxyUser) + ":" + std::string(kProxyPassword) +
         "@127.0.0.1:" + std::to_string(inboundPort);
}

}  // namespace corvane::testing
