#pragma once
// Media types with parameters as HTTP headers carry them (Content-Type,
// Content-Disposition), the extended notation of RFC 2231 included:
// "name*" values with a charset (UTF-8 or US-ASCII) and percent escapes,
// and "name*0", "name*1*", ... continuations joined in order.

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::sub {

struct MediaType {
  std::string type;                           // lower-cased, trimmed
  std::map<std::string, std::string> params;  // names lower-cased
};

// Fails on a missing or malformed type, a malformed parameter and a
// parameter given twice. An extended value beats the plain one of the
// same name; an extended value in another charset is left out.
[[nodiscard]] common::Result<MediaType> parseMediaType(std::string_view value);

}  // namespace corvane::sub
