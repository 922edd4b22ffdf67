#pragma once
// base64 with Go's encoding/base64 rules: CR and LF are ignored when
// decoding, padding is required by the padded encodings and refused by the
// raw ones, non-zero trailing bits are accepted.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common::base64 {

enum class Encoding { Std, RawStd, URL, RawURL };

std::string encode(std::string_view data, Encoding enc = Encoding::Std);
[[nodiscard]] Result<std::string> decode(std::string_view text, Encoding enc = Encoding::Std);

// text as the first of Std, RawStd, URL and RawURL that takes it would
// decode it, with CR, LF and spaces removed first (share links and
// subscriptions come wrapped and padded every way). One pass: the four
// decode every text they share to the same bytes. Nothing when none takes it.
std::optional<std::string> decodeAnyEncoding(std::string_view text);

}  // namespace corvane::common::base64
