#pragma once
// Errors are values: a user-facing message, an optional code that callers
// test by kind (never by text) and an optional cause, like Go's %w chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {});
  // The message already holds the cause's text where the caller formatted
  // it in (see errorf); the cause is kept for is() and for callers that
  // want the original.
  Error(std::string message, Error cause, std::string code = {});

  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error of its cause chain has the code.
  bool is(std::string_view code) const;
  // The first error of the chain with the code, or nullptr.
  const Error* find(std::string_view code) const;

  Error& withCode(std::string code) & {
    code_ = std::move(code);
    return *this;
  }
  Error&& withCode(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }

 private:
  std::string message_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Success for Status-returning functions: `return ok();`
[[nodiscard]] inline Status ok() { return {}; }

// For a catch (...) block around code that must not end the thread it runs
// on (callbacks, sinks): writes where it happened and the exception's text to
// standard error, so the exception is seen instead of silently dropped.
void logEscapedException(std::string_view where) noexcept;

}  // namespace corvane::common
