#pragma once
// base64 with Go's encoding/base64 rules: CR and LF are ignored when
// decoding, padding is required by the padded encodings and refused by the
// raw ones, non-zero trailing bits are accepted.

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common::base64 {

enum class Encoding { Std, RawStd, URL, RawURL };

std::string encode(std::string_view data, Encoding enc = Encoding::Std);
[[nodiscard]] Result<std::string> decode(std::string_view text, Encoding enc = Encoding::Std);

}  // namespace corvane::common::base64
