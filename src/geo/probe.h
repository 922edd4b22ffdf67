#pragma once
// Where an exit lies: the latency of a test URL through a local proxy of a
// core, the exit address with its country from public trace and
// IP-information services, and the network (ASN and organisation) of an
// address. Every function makes its own HTTP client through the proxy and
// closes its connections at its end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/clock.h"
#include "common/error.h"
#include "common/http.h"
#include "common/json_fields.h"
#include "core/context.h"

namespace corvane::geo {

// An exit address with its two-letter country code.
struct Location {
  std::string IP;
  std::string Country;
  friend bool operator==(const Location&, const Location&) = default;
};
inline constexpr auto kLocationFields =
    std::tuple{common::field("ip", &Location::IP), common::field("country", &Location::Country)};
inline void writeJson(common::JsonWriter& w, const Location& l) { common::writeFields(w, l, kLocationFields); }
[[nodiscard]] inline common::Status readValue(const common::json& v, Location& l) {
  return common::readFields(v, l, kLocationFields, "Location");
}

// An autonomous system number and its organisation.
struct Network {
  std::int64_t ASN = 0;
  std::string Org;
  friend bool operator==(const Network&, const Network&) = default;
};
inline constexpr auto kNetworkFields =
    std::tuple{common::field("asn", &Network::ASN), common::field("org", &Network::Org)};
inline void writeJson(common::JsonWriter& w, const Network& n) { common::writeFields(w, n, kNetworkFields); }

// The public services asked. Paths and answer formats are fixed; tests
// point the hosts at loopback servers.
struct Endpoints {
  std::string connectivity = "https://www.gstatic.com/generate_204";       // the fall-back test URL
  std::string connectivityAlt = "https://cp.cloudflare.com/generate_204";  // when the test URL is the one above
  std::string traceHost = "https://www.cloudflare.com";                    // "/cdn-cgi/trace", by name
  std::string traceAddr = "https://1.1.1.1";    // "/cdn-cgi/trace", by the CDN resolver's address
  std::string ipInfo = "https://ipinfo.io";     // "/json": {ip, country}
  std::string asnFirst = "https://api.ip.sb";   // "/geoip/<ip>": {asn, asn_organization, isp}
  std::string asnSecond = "https://ipinfo.io";  // "/<ip>/json": {org}
};

// Source labels of the location chain.
inline constexpr const char* kLabelTrace = "cloudflare";
inline constexpr const char* kLabelIpInfo = "ipinfo";
inline constexpr const char* kLabelTraceAddr = "1.1.1.1";

// The failed step of an exit probe is the code of its error: the error's
// text is its cause's text and its cause is that error.
inline constexpr std::string_view kProbeTest = "geo.probe.test";
inline constexpr std::string_view kProbeTrace = "geo.probe.trace";
common::Error ProbeError(std::string_view step, const common::Error& cause);
// "test", "trace", or "" for an error that is no probe error.
std::string ProbeStep(const common::Error& err);

// An HTTP client's error reduced to what failed: a time limit becomes
// "超时" (translated), a request's error its cause; other errors as they are.
common::Error SimplifyErr(const common::Error& err);

struct Measurement {
  std::int64_t latency = -1;  // whole ms, at least 1; -1 on failure
  common::Duration first{};   // the first (cold) request's duration
  std::optional<common::Error> err;
};

// Two GETs of url through proxyUrl (the second reuses the connection);
// the latency is the warm request's, or the cold one's when the warm one
// failed. A status of 500 or above is "HTTP %d". The clock times the
// requests.
Measurement Measure(const core::Context& ctx, std::string_view proxyUrl, std::string_view url, common::Duration timeout,
                    common::Clock& clock = common::systemClock());
[[nodiscard]] common::Result<std::int64_t> MeasureRTT(const core::Context& ctx, std::string_view proxyUrl,
                                                      std::string_view url, common::Duration timeout);

// The exit's address and country through the location chain; nothing when
// it fails.
std::optional<Location> Locate(const core::Context& ctx, std::string_view proxyUrl, common::Duration timeout,
                               const Endpoints& ep = {});

struct ProbeResult {
  std::int64_t latency = -1;  // -1 when no URL answered
  std::string ip, country;
  std::optional<common::Error> firstErr;  // the test URL's error when only the fall-back answered
  std::string log;
  std::optional<common::Error> err;  // a ProbeError
};

// The running core's exit: latency of the test URL (or of the fall-back
// connectivity URL), then its address and country.
ProbeResult ProbeExit(const core::Context& ctx, std::string_view proxyUrl, std::string_view testUrl,
                      common::Duration timeout, const Endpoints& ep = {}, common::Clock& clock = common::systemClock());

// The network of ip, asked through the proxy; errors simplified.
[[nodiscard]] common::Result<Network> ExitNetwork(const core::Context& ctx, std::string_view proxyUrl,
                                                  std::string_view ip, common::Duration timeout,
                                                  const Endpoints& ep = {});
// The same with a given client: two services in turn, the first with an
// ASN above 0 wins; without a winner, every error joined.
[[nodiscard]] common::Result<Network> LookupASN(const core::Context& ctx, const common::http::Proxied& client,
                                                std::string_view ip, const Endpoints& ep = {});

}  // namespace corvane::geo
