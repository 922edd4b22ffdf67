#pragma once
// Message formatting with Go's verbs %s %d %v %q %w (and %%), so that the
// message texts can be used exactly as written.
//
//   common::sprintf(T("节点 %q 不存在"), name)
//   return common::fail(common::errorf(T("下载订阅失败: %w"), err));

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/error.h"

namespace corvane::common {

class FmtArg {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, const Error*>;
  FmtArg(std::string_view s) : v_(s) {}
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}
  FmtArg(const char* s) : v_(std::string_view(s)) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(float d) : v_(static_cast<double>(d)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) FmtArg(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>) FmtArg(I i)
      : v_(static_cast<std::uint64_t>(i)) {}
  FmtArg(const Error& e) : v_(&e) {}
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats f with Go's rules for the supported verbs. A verb without an
// argument gives "%!v(MISSING)", extra arguments "%!(EXTRA ...)", as Go does.
std::string formatArgs(std::string_view f, std::span<const FmtArg> args);
// Like formatArgs; the first %w argument becomes the error's cause.
Error errorArgs(std::string_view f, std::span<const FmtArg> args);

template <class... A>
std::string sprintf(std::string_view f, const A&... a) {
  const FmtArg args[] = {FmtArg(a)..., FmtArg(std::string_view())};
  return formatArgs(f, std::span<const FmtArg>(args, sizeof...(A)));
}

template <class... A>
Error errorf(std::string_view f, const A&... a) {
  const FmtArg args[] = {FmtArg(a)..., FmtArg(std::string_view())};
  return errorArgs(f, std::span<const FmtArg>(args, sizeof...(A)));
}

}  // namespace corvane::common
