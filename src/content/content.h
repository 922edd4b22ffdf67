#pragma once
// Recognising and reading what the user brings in: pasted text, a dropped
// file, a subscription body or a proxy-provider body. Classify says what a
// text is without changing anything; ParseContent turns a body into nodes.
//
// Bodies come in many forms: a sing-box document or one bare outbound, a
// Clash document, base64 of any of the line forms, or lines of share links
// (with Surge "name = snell, ..." lines among them). This module sits above
// link (share links) and clash (Clash documents) because it needs both.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/url.h"
#include "common/yaml.h"
#include "link/node.h"

namespace corvane::content {

inline constexpr std::string_view kKindNone = "none";
inline constexpr std::string_view kKindSubscription = "subscription";
inline constexpr std::string_view kKindNodes = "nodes";

// What a piece of text is, as handed to the page.
struct Classified {
  std::string kind{kKindNone};  // "none", "subscription" or "nodes"
  std::string url{};            // the subscription address
  std::string name{};           // the proposed group name
  std::int64_t count = 0;       // nodes found
  bool named = false;           // name came from the text, not from the host
  bool likelyProxy = false;     // the address looks like an HTTP proxy

  friend bool operator==(const Classified&, const Classified&) = default;
};

// "kind" always; the other keys only when set.
void writeJson(common::JsonWriter& w, const Classified& v);

// Never fails: anything that cannot be read is kind "none".
Classified Classify(std::string_view text);

struct ContentResult {
  std::vector<link::Node> nodes;
  std::vector<std::string> skipped;    // "label：reason", in input order
  std::optional<common::Error> error;  // set exactly when nodes is empty
};

ContentResult ParseContent(std::string_view text);

// Receives each node as soon as it is read, in the order ParseContent lists
// them.
using NodeSink = std::function<void(link::Node&&)>;

// What ParseContent with a sink says besides the nodes it handed on.
struct ContentSummary {
  std::size_t count = 0;             // nodes handed to the sink
  std::vector<std::string> skipped;  // "label：reason", in input order
  // Set when no node was read, or when reading failed part way; in that
  // case the caller drops what the sink received, as ParseContent above
  // then returns no node.
  std::optional<common::Error> error;
};

// ParseContent handing each node on as it is read, so that a long list of
// links never holds all its outbound trees at once. Nodes of a sing-box or
// Clash document are handed on once the whole document has been read.
ContentSummary ParseContent(std::string_view text, const NodeSink& sink);

// A body prepared once for every reader of it (its nodes here, and a
// subscription's providers, dial-through names and extras): the text as
// ParseContent reads it and, when that looks like a Clash document, its
// YAML tree.
struct Body {
  std::string text;             // byte-order mark removed, trimmed, valid UTF-8
  bool looksClash = false;      // text begins a line with a top-level Clash key
  common::yaml::NodePtr clash;  // its tree; nullptr unless it looks Clash and decodes
};
Body ReadBody(std::string_view input);
// ParseContent of the body, reusing its tree.
ContentResult ParseContent(const Body& body);

// ---- Steps, exposed for the callers that need one of them and for tests --

struct SubscriptionLink {
  std::string url;
  std::string name;
  bool named = false;
};
// An http(s) address, an install link of another client carrying one
// ("clash://install-config?url=..."), or a "sub://" base64 address.
std::optional<SubscriptionLink> subscriptionURL(std::string_view line);

struct GroupName {
  std::string name;
  bool named = false;
};
// The trimmed candidate when there is one, else the host without port and
// without a leading "www.".
GroupName nameFromURL(const common::Url& url, std::string_view candidate);

// No path beyond "/", no query, and user information or an explicit port.
bool likelyHTTPProxy(std::string_view address);

// The label of a refused line in the skipped list.
std::string linkLabel(std::string_view line);

// A sing-box document's proxy outbounds; fails when it yields no node.
ContentResult parseSingBoxJSON(std::string_view text);
// The text as one bare sing-box proxy outbound.
std::optional<link::Node> singOutbound(std::string_view text);

// Surge proxy lines "name = snell, server, port, key=value, ...".
bool isSurgeSnell(std::string_view trimmedLine);
bool hasSurgeSnell(std::string_view text);
[[nodiscard]] common::Result<link::Node> parseSurgeSnell(std::string_view line);

}  // namespace corvane::content
