#pragma once
// Error values for failed POSIX calls, in Go's *PathError form.

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/file_io.h"

namespace corvane::common::detail {

// "<op> <path>: <strerror text>", with kNotExistCode / kExistsCode for the
// errors that callers test for and "errno:<n>" otherwise.
inline Error pathError(std::string_view op, const std::filesystem::path& p, int err) {
  std::string code = err == ENOENT   ? std::string(kNotExistCode)
                     : err == EEXIST ? std::string(kExistsCode)
                                     : "errno:" + std::to_string(err);
  return Error(std::string(op) + " " + pathToUtf8(p) + ": " + std::generic_category().message(err), std::move(code));
}

}  // namespace corvane::common::detail
