#include "common/error.h"

namespace corvane::common {

Error::Error(std::string message, std::string code) : message_(std::move(message)), code_(std::move(code)) {}

Error::Error(std::string message, Error cause, std::string code)
    : message_(std::move(message)), code_(std::move(code)), cause_(std::make_shared<const Error>(std::move(cause))) {}

const Error* Error::find(std::string_view code) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (!e->code_.empty() && e->code_ == code) return e;
  }
  return nullptr;
}

bool Error::is(std::string_view code) const { return find(code) != nullptr; }

}  // namespace corvane::common
