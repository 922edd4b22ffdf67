#pragma once
// The download speed of one node: fetch a large file through a local proxy
// of a test core for a fixed time or up to a fixed size, reporting progress
// about four times a second.

#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "core/context.h"
#include "speedtest/result.h"

namespace corvane::speedtest {

inline constexpr auto kDefaultTimeout = std::chrono::seconds(5);
inline constexpr auto kReportEvery = std::chrono::milliseconds(250);
// Speeds are never computed over less time than this.
inline constexpr auto kMinSpan = std::chrono::milliseconds(50);

using ProgressFunc = std::function<void(const Result&)>;

// Downloads url through proxyUrl ("http://user:pass@127.0.0.1:port"; empty
// for direct) for at most duration after the first data, or until maxBytes
// have arrived. timeout (5 s when not above 0) bounds the wait for the
// response head; the whole measurement is bounded by ctx and by duration +
// timeout. Never fails: a failure is a Result with Error set and the other
// fields 0. The clock times the measurement (not the network limits).
Result Download(const core::Context& ctx, std::string_view proxyUrl, std::string_view url, common::Duration duration,
                std::int64_t maxBytes, common::Duration timeout, const ProgressFunc& progress,
                common::Clock& clock = common::systemClock());

// The line of an error text worth showing: the line after the first line
// break (up to the next one); the whole text when there is no line break,
// and also when that line is empty, so the result is never empty for a
// non-empty text.
std::string FirstLine(std::string_view text);

}  // namespace corvane::speedtest
