/*
 * Links errors to their causes, searches that chain by code from the outermost error inwards, and
 * prints exceptions caught at a thread's edge.
 */
#include "common/error.h"

#include <cstdio>
#include <exception>

namespace corvane::common {

Error::Error(std::string message, std::string code) : message_(std::move(message)), code_(std::move(code)) {}

// The cause is shared and const, so copies of an error point to the same chain.
Error::Error(std::string message, Error cause, std::string code)
    : message_(std::move(message)), code_(std::move(code)), cause_(std::make_shared<const Error>(std::move(cause))) {}

const Error* Error::find(std::string_view code) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    // Errors without a code never match, even when the empty code is asked for.
    if (!e->code_.empty() && e->code_ == code) return e;
  }
  return nullptr;
}

bool Error::is(std::string_view code) const { return find(code) != nullptr; }

void logEscapedException(std::string_view where) noexcept {
  const char* what = "unknown exception";
  try {
    // Rethrows the exception being handled; called outside a catch block, this would terminate.
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // Not a standard exception: the default text above names it.
  }
  std::fprintf(stderr, "corvane: %.*s: %s\n", static_cast<int>(where.size()), where.data(), what);
}

}  // namespace corvane::common
