#pragma once
// The limits of a speed measurement, read from the settings.

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "store/settings.h"

namespace corvane::speedtest {

// The download endpoint used when the settings name none: it sends as many
// bytes as the query key "bytes" asks for from the path "/__down".
inline constexpr const char* kDefaultEndpoint = "https://speed.cloudflare.com/__down";

struct LimitValues {
  common::Duration duration{};  // how long to download
  std::int64_t bytes = 0;       // stop after this many bytes
  std::string url;              // what to download
};

// speedTestSeconds (below 1: 10, at most 60), speedTestMb MiB (below 1: 50,
// at most 1024) and speedTestUrl, or the default endpoint asking for the
// byte limit.
LimitValues Limits(const store::Settings& s);

}  // namespace corvane::speedtest
