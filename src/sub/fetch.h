#pragma once
// The subscription fetcher: downloads one subscription (and the Clash proxy
// providers it names), and turns the answer into a Result.
//
// Reading the bodies is not this module's business: Fetch is handed a
// ContentReader that turns a body into nodes and lists its providers. Tests
// hand it a fake one; the program hands it the share-link and Clash readers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
  std::vector<link::Node> nodes;       // the body's, then the providers'
  std::vector<std::string> skipped;    // the body's, then the providers'
  std::optional<store::SubscriptionInfo> usage;  // from subscription-userinfo
  std::string title;                   // offered by the server; "" for none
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

class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // The nodes of a body (share links, base64 lists, Clash or sing-box).
  virtual Parsed parse(std::string_view body) const = 0;
  // The remote providers of a subscription body, ordered by name; `nodes` are
  // what parse() found in it (dial-through names resolve against them).
  virtual std::vector<Provider> providers(std::string_view body, const std::vector<link::Node>& nodes) const = 0;
};

// Bounds of one fetch; tests lower them.
struct Limits {
  common::Duration request = kRequestLimit;
  std::size_t body = kMaxBody;
};

// Downloads the subscription at `url` (with `userAgent`, "" for no
// User-Agent header; through the HTTP proxy `proxy`, "" for direct) and
// reads it with `reader`. Errors never name the URL's path, query or user
// info.
[[nodiscard]] common::Result<Result> Fetch(std::stop_token stop, std::string_view url, std::string_view userAgent,
                                           std::string_view proxy, const ContentReader& reader,
                                           const Limits& limits = {});

// The name for a new group: the given name trimmed, else the result's title
// trimmed, else "".
std::string AutoName(std::string_view name, const Result* result);

// A compiled name pattern (RE2, unanchored), or none for an empty pattern or
// one that does not compile.
std::optional<common::Regex> nameFilter(std::string_view pattern);

}  // namespace corvane::sub
