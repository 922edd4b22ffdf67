/*
 * Converts between the plugin option text of an ss link and the JSON map of its WebSocket relay.
 * Reading first gathers the options in a table, so different keys may come in any order, then
 * picks the known ones and fills in defaults. Writing takes the map back to text and spells out
 * host, path and mux each time.
 */
#include "link/gost.h"

#include <map>

#include "common/format.h"
#include "common/text.h"
#include "common/utf8.h"
#include "i18n/i18n.h"

namespace corvane::link {

using common::json;

common::Result<json> gostFromPluginOpts(std::string_view opts) {
  std::map<std::string, std::string, std::less<>> items;
  for (const std::string& raw : common::split(opts, ";")) {
    std::string_view part = common::trimSpace(raw);
    std::string_view key = part;
    std::string_view value;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      key = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    if (key.empty()) continue;
    // Keys match in any case while values keep theirs, and the last of repeated keys wins:
    // "TLS;tls=0" ends with tls off.
    items.insert_or_assign(common::toLower(key), std::string(value));
  }
  auto value = [&](std::string_view k) -> std::string {
    auto it = items.find(k);
    return it == items.end() ? std::string() : it->second;
  };
  // A bare key counts as on; only "false" and "0" turn it off.
  auto on = [&](std::string_view k) {
    auto it = items.find(k);
    return it != items.end() && it->second != "false" && it->second != "0";
  };

  if (std::string mode = value("mode"); !mode.empty() && mode != "websocket") {
    // The mode comes percent-decoded from the link: show it as valid UTF-8.
    return common::fail(common::sprintf(i18n::T("不支持的 ss 插件 %s"), "gost-plugin " + common::sanitizeUtf8(mode)));
  }
  json gost = json::object();
  std::string host = value("host");
  gost["host"] = host.empty() ? std::string(kGostDefaultHost) : std::move(host);
  std::string path = value("path");
  gost["path"] = path.empty() ? std::string("/") : std::move(path);
  // Mux is on unless turned off: no key and a bare "mux" both give true, while "mux=0" leaves the
  // key out, which gostPluginString writes as mux=false.
  if (!items.contains("mux") || on("mux")) gost["mux"] = true;
  if (on("tls")) {
    gost["tls"] = true;
    if (std::string sni = value("sni"); !sni.empty()) gost["sni"] = std::move(sni);
    if (on("skip-cert-verify") || on("insecure")) gost["insecure"] = true;
  }
  return gost;
}

std::string gostPluginString(const json& gost) {
  // A missing key, a value of another type or a gost that is no map reads as empty text.
  auto text = [&](const char* k) -> std::string {
    if (!gost.is_object()) return {};
    auto it = gost.find(k);
    return it != gost.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto isTrue = [&](const char* k) {
    if (!gost.is_object()) return false;
    auto it = gost.find(k);
    return it != gost.end() && it->is_boolean() && it->get<bool>();
  };
  std::string out = "gost-plugin;mode=websocket;host=" + text("host") + ";path=" + text("path") +
                    ";mux=" + (isTrue("mux") ? "true" : "false");
  if (isTrue("tls")) {
    out += ";tls";
    if (std::string sni = text("sni"); !sni.empty()) out += ";sni=" + sni;
    if (isTrue("insecure")) out += ";skip-cert-verify";
  }
  return out;
}

}  // namespace corvane::link
