#pragma once
// Clash proxies to nodes: the parts of a Clash document read for nodes, the
// Clash detector, and the conversion of one proxy mapping into a Node whose
// outbound is a core outbound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clash/cmap.h"
#include "common/error.h"
#include "common/json.h"
#include "common/yaml.h"
#include "link/node.h"

namespace corvane::clash {

// The parts of a Clash document read for nodes. The pointers point into
// root's document (nullptr when the key is absent or null).
struct ClashDoc {
  yaml::NodePtr root;
  const yaml::Node* proxies = nullptr;    // "proxies": list
  const yaml::Node* old = nullptr;        // "Proxy": list, read after proxies
  const yaml::Node* providers = nullptr;  // "proxy-providers": mapping
  const yaml::Node* groups = nullptr;     // "proxy-groups": list
};

// Reads a Clash document (keys matched exactly). A value of the wrong shape
// under one of the keys fails the whole document. Errors are the YAML
// reader's ("yaml: line 3: ...").
[[nodiscard]] common::Status UnmarshalYAML(std::string_view text, ClashDoc& doc);
// The same for a tree already parsed (one body is parsed once for all its
// readers).
[[nodiscard]] common::Status UnmarshalYAML(const yaml::NodePtr& root, ClashDoc& doc);

// A line of the text begins with a top-level Clash key.
bool looksClash(std::string_view text);

// 0, 4 and 5 read as 4, 6 as 6; other versions are refused.
[[nodiscard]] common::Result<int> snellVersion(std::int64_t version);

// One proxy mapping to a node; the error text is the reason for refusing.
[[nodiscard]] common::Result<link::Node> clashProxy(const CMap& proxy);

// The "tls" map of a proxy, or none when TLS is neither forced nor asked for.
std::optional<common::json> clashTLS(const CMap& proxy, std::string_view server, bool forced);
// The Host its transport options name, or "".
std::string clashHost(const CMap& proxy);
// The "transport" map, none for plain TCP, or the reason for refusing.
[[nodiscard]] common::Result<std::optional<common::json>> clashTransport(const CMap& proxy);
// Sets "server_ports" from "ports" ("5-7/9" gives 5:7 and 9:9).
void clashPorts(const CMap& proxy, common::json& outbound);
// Sets the snell keys.
[[nodiscard]] common::Status clashSnell(const CMap& proxy, common::json& outbound);

}  // namespace corvane::clash
