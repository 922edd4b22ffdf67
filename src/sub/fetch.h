#pragma once
// The subscription fetcher: downloads one subscription (and the Clash proxy
// providers it names), and turns the answer into a Result.
//
// Fetch is handed a ContentReader that reads a body once and then answers
// for its nodes, its providers and its extras. Tests hand it a fake one; the
// program's reader (reader.h) uses the share-link and Clash readers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "clash/extras.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/regex.h"
#include "link/node.h"
#include "store/profiles.h"

namespace corvane::sub {

// Bytes read of any body, and bytes inflated from a compressed one.
inline constexpr std::size_t kMaxBody = std::size_t{32} << 20;
// One request: connecting, redirects and the whole body.
inline constexpr common::Duration kRequestLimit = std::chrono::seconds(30);
// Providers downloaded per subscription; the rest get one skipped line.
inline constexpr int kMaxProviders = 20;

// One fetched subscription.
struct Result {
  std::vector<link::Node> nodes;                 // the body's, then the providers'
  std::vector<std::string> skipped;              // the body's, then the providers'
  std::optional<store::SubscriptionInfo> usage;  // from subscription-userinfo
  // What a Clash or sing-box body brings besides nodes; nullptr for nothing.
  // Made for this result and shared read-only with whoever keeps it.
  clash::ExtrasPtr clash;
  std::string title;  // offered by the server; "" for none

  // The fixed addresses the extras give for the nodes' server names, or
  // none.
  std::optional<store::HostMap> NodeHosts() const;
};

// What a reader made of one body: the error is set exactly when it found no
// node, and the skipped lines come with it.
struct Parsed {
  std::vector<link::Node> nodes;
  std::vector<std::string> skipped;
  std::optional<common::Error> error;
};

// One remote proxy provider of a Clash subscription as the fetch uses it.
struct Provider {
  std::string name;
  std::string url;      // http or https
  std::string filter;   // pattern a node name must match ("" for all)
  std::string exclude;  // pattern a node name must not match ("" for none)
  // Whether the provider's excluded types drop the node (none: keep all).
  std::function<bool(const link::Node&)> excluded;
  // The provider's override, with dial-through names resolved against the
  // main document: may rename and change the node; returns a note or "".
  std::function<std::string(link::Node&)> apply;
};

// One body as a reader holds it after reading it once.
class Document {
 public:
  virtual ~Document() = default;
  // Its nodes (share links, base64 lists, Clash or sing-box).
  virtual Parsed parse() const = 0;
  // Its remote providers, ordered by name; `nodes` are what parse() found
  // (dial-through names resolve against them).
  virtual std::vector<Provider> providers(const std::vector<link::Node>& nodes) const = 0;
  // What a Clash or sing-box body brings besides nodes, or nullptr.
  virtual clash::ExtrasPtr extras() const = 0;
};

class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Reads the body; the document may keep what it parsed of it.
  virtual std::unique_ptr<Document> read(std::string_view body) const = 0;
};

// Bounds of one fetch; tests lower them.
struct Limits {
  common::Duration request = kRequestLimit;
  std::size_t body = kMaxBody;
};

// Downloads the subscription at `url` (with `userAgent`, "" for no
// User-Agent header; through the proxy `proxy`: http, https, socks5 or
// socks5h; "" for what the environment's proxy variables say, see
// common/proxy_env.h) and reads it with `reader`. Errors never name the URL's path, query or user
// info.
[[nodiscard]] common::Result<Result> Fetch(std::stop_token stop, std::string_view url, std::string_view userAgent,
                                           std::string_view proxy, const ContentReader& reader,
                                           const Limits& limits = {});
// The same with the program's readers (reader.h).
[[nodiscard]] common::Result<Result> Fetch(std::stop_token stop, std::string_view url, std::string_view userAgent,
                                           std::string_view proxy);

// The name for a new group: the given name trimmed, else the result's title
// trimmed, else "".
std::string AutoName(std::string_view name, const Result* result);

// A compiled name pattern (RE2, unanchored), or none for an empty pattern or
// one that does not compile.
std::optional<common::Regex> nameFilter(std::string_view pattern);

}  // namespace corvane::sub
