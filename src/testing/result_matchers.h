/*
 * Printers turn an Error or a whole result into text, and matchers decide whether a result passes.
 * The matchers check has_value() before they read the error or the value, because reading the
 * absent side of a std::expected is undefined. They also write what they found to the listener,
 * which gMock prints beside the expectation.
 */
#pragma once
// gMock matchers for common::Result and common::Status, so a failed check
// shows the error's message without a hand-written `<< r.error().message()`:
//
//   ASSERT_THAT(store.Save(), Succeeded());
//   EXPECT_THAT(parse("x"), Failed());
//   EXPECT_THAT(parse("x"), FailedWithMessage(HasSubstr("port")));
//   EXPECT_THAT(FreePort(), HasValue(Gt(0)));

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>
#include <type_traits>

#include "common/error.h"

namespace corvane::common {

// Shown by gtest in failure messages (found by argument-dependent lookup).
inline void PrintTo(const Error& e, std::ostream* os) { *os << "error \"" << e.message() << "\""; }
// std::expected belongs to std, but its template argument Error makes this namespace an associated
// one, so argument-dependent lookup finds this overload as well.
template <class T>
void PrintTo(const std::expected<T, Error>& r, std::ostream* os) {
  if (!r.has_value()) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "success";
  } else {
    *os << "success with " << ::testing::PrintToString(*r);
  }
}

}  // namespace corvane::common

namespace corvane::testing {

// The text depends on negation, so Not(Succeeded()) describes itself as "failed".
MATCHER(Succeeded, negation ? "failed" : "succeeded") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER(Failed, negation ? "succeeded" : "failed") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return true;
}

// The inner matcher supplies the end of the description, with negation passed on to it.
MATCHER_P(FailedWithMessage, message,
          "failed with a message that " + ::testing::DescribeMatcher<std::string>(message, negation)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\" ";
  // The message may be a matcher or a plain string; a plain string must equal the whole error
  // message.
  return ::testing::ExplainMatchResult(message, arg.error().message(), result_listener);
}

MATCHER_P(FailedWithCode, code, std::string(negation ? "did not fail" : "failed") + " with code " + code) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().is(code);
}

// arg_type can be a const reference, which has no ::value_type, so the qualifiers are stripped
// first.
MATCHER_P(HasValue, value,
          "succeeded with a value that " +
              ::testing::DescribeMatcher<typename std::remove_cvref_t<arg_type>::value_type>(value, negation)) {
  if (!arg.has_value()) {
    *result_listener << "failed with \"" << arg.error().message() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(value, *arg, result_listener);
}

}  // namespace corvane::testing
