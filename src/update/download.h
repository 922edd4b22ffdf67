#pragma once
// Release files: the download of one file with progress, cancellation and
// a stall limit, a small text fetch (checksum files), and the SHA-256 check
// of a downloaded file against a checksum text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/http.h"

namespace corvane::update {

// A download goes no further than this.
inline constexpr std::int64_t kMaxDownload = std::int64_t{1} << 30;
// Progress is reported at most this often (and once more at the end).
inline constexpr common::Duration kProgressEvery = std::chrono::milliseconds(250);
// A fetched text is cut here.
inline constexpr std::size_t kMaxText = 65536;

// Bytes done so far and the total (0 when the server gave no length).
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

struct DownloadOptions {
  // Paces the progress calls and runs the stall watch; nullptr: the
  // system clock.
  common::Clock* clock = nullptr;
  // The download fails when no byte arrives for this long (from the start
  // or from the last byte); zero: no limit of its own.
  common::Duration stallLimit{};
};

// Code of the error of a download that the stop request ended, so callers
// tell the user's cancel from a failure.
inline constexpr std::string_view kCanceledCode = common::http::kCanceledError;

// GETs url into dest through dest + ".part". Only status 200 is taken. The
// progress function (may be empty) is called after the first block, then
// when more than kProgressEvery passed since its last call, and once with
// the final count; it runs on the caller's thread. A body shorter than the
// server's stated length fails with "下载不完整". Whatever the result is, no
// ".part" file stays, and dest changes only when the whole file arrived.
[[nodiscard]] common::Status Download(std::stop_token stop, const common::http::Proxied& http, std::string_view url,
                                      const std::filesystem::path& dest, const ProgressFn& progress,
                                      const DownloadOptions& opts = {});

// GETs url as a text of at most kMaxText bytes; a status other than 200
// fails with "HTTP %d". Without a time limit in http the fetch gets 60 s.
[[nodiscard]] common::Result<std::string> FetchText(std::stop_token stop, const common::http::Proxied& http,
                                                    std::string_view url);

// Checks the file against a checksum text: its first field (up to the first
// white space; a file name after it is ignored) must be 64 hexadecimal
// characters ("校验文件无法识别" otherwise) and equal, without regard to
// case, the file's SHA-256 ("文件校验失败，可能下载不完整或被篡改" otherwise).
[[nodiscard]] common::Status VerifySHA256(const std::filesystem::path& file, std::string_view checksum);

}  // namespace corvane::update
