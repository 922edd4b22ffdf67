#pragma once
// Releases on the code-hosting service: the latest release of a repository
// through the service's REST API, and the comparison of version texts.
// The caller hands in the HTTP client with its proxy and time limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http.h"

namespace corvane::update {

// The REST API root of the code-hosting service.
inline constexpr std::string_view kApiBase = "https://api.github.com";
inline constexpr std::string_view kUserAgent = "Corvane";
// At most this much of a release answer is read.
inline constexpr std::size_t kMaxReleaseAnswer = std::size_t{1} << 20;

struct Asset {
  std::string name;
  std::string url;  // direct download address
  std::int64_t size = 0;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Release {
  std::string version;  // the tag without a leading "v"
  std::string url;      // the release's web page
  std::string notes;    // Markdown
  std::vector<Asset> assets;
  friend bool operator==(const Release&, const Release&) = default;

  // The first asset named exactly name.
  std::optional<Asset> asset(std::string_view name) const;
};

// The latest release of repo ("owner/name") from the API at apiBase.
[[nodiscard]] common::Result<Release> Latest(std::stop_token stop, const common::http::Proxied& http,
                                             std::string_view repo, std::string_view apiBase = kApiBase);

// Whether version a is newer than b: numbers compared piece by piece (a
// missing piece is 0, a piece that is no number is 0), then a release is
// newer than a pre-release ("-" suffix) of the same numbers. Two
// pre-releases of the same numbers are never newer than each other.
bool Newer(std::string_view a, std::string_view b);

// Addresses the updater fetches from must be https: release files are
// installed and run. Plain http is let through only to a loopback host (a
// server on this machine, as tests use). The error names the address by
// scheme and host.
[[nodiscard]] common::Status checkAddress(std::string_view url);

}  // namespace corvane::update
