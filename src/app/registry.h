#pragma once
// The one table of operations that the page, the tray pop-up, the headless
// host and the tests call: a name, a function of the JSON argument array,
// and a reply that is either the result's JSON text or an error text.
//
//   ops.add("SetSelected", {"id"}, [&app](std::int64_t id) -> common::Status { ... });
//   ops.add("GetState", [&app] { return app.GetState(); });
//
// The function's parameters are decoded from the arguments (see args.h);
// its return value may be void (result null), common::Status (null or the
// error), common::Result<T> or a plain T (written by the JSON writer). The
// argument names only serve the error texts.
//
// Operations are added while App is being built and never afterwards; call
// may then run on any number of threads at once. A call never throws: an
// exception escaping an operation becomes an error reply and is reported
// to the fault callback.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/args.h"
#include "common/error.h"
#include "common/json.h"

namespace corvane::app {

// The JSON text of the result, or the error.
using Reply = common::Result<std::string>;

class Registry {
 public:
  // args is always an array.
  using Handler = std::function<Reply(const json& args)>;
  using FaultFunc = std::function<void(std::string_view op, std::string_view what)>;

  // Adds an operation taking the whole argument array. A name already taken
  // is a programming error and throws std::logic_error.
  void addRaw(std::string name, Handler h);

  template <class F>
  void add(std::string name, std::vector<std::string> argNames, F fn) {
    addTyped(std::move(name), std::move(argNames), std::function(std::move(fn)));
  }
  template <class F>
  void add(std::string name, F fn) {
    add(std::move(name), {}, std::move(fn));
  }

  // Runs the operation with the arguments (an array; null counts as no
  // arguments).
  [[nodiscard]] Reply call(std::string_view name, const json& args) const noexcept;
  // The same with the arguments as JSON text.
  [[nodiscard]] Reply callText(std::string_view name, std::string_view argsJson) const noexcept;

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

  // Told about every exception an operation let escape (set before calls
  // start).
  void setFaultFunc(FaultFunc f) { fault_ = std::move(f); }

 private:
  template <class R, class... A>
  void addTyped(std::string name, std::vector<std::string> argNames, std::function<R(A...)> fn);

  template <class R>
  static Reply encode(R&& r);

  std::map<std::string, Handler, std::less<>> ops_;
  FaultFunc fault_;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<common::Result<T>> : std::true_type {};

// "Name": argument 2 (id): <why>
common::Error argumentError(std::string_view op, std::size_t index, const std::vector<std::string>& names,
                            const common::Error& why);
common::Error countError(std::string_view op, std::size_t want, std::size_t got);

template <class Tuple, std::size_t... I>
Status decodeAll([[maybe_unused]] std::string_view op, [[maybe_unused]] const std::vector<std::string>& names,
                 const json& args, Tuple& out, std::index_sequence<I...>) {
  Status status;
  (
      [&] {
        if (!status) return;
        if (auto s = decodeArg(args[I], std::get<I>(out)); !s) {
          status = common::fail(argumentError(op, I, names, s.error()));
        }
      }(),
      ...);
  return status;
}

}  // namespace detail

template <class R>
Reply Registry::encode(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, common::Status>) {
    if (!r) return common::fail(r.error());
    return std::string("null");
  } else if constexpr (detail::IsResult<T>::value) {
    if (!r) return common::fail(r.error());
    return encodeResult(*r);
  } else {
    return encodeResult(r);
  }
}

template <class R, class... A>
void Registry::addTyped(std::string name, std::vector<std::string> argNames, std::function<R(A...)> fn) {
  constexpr std::size_t n = sizeof...(A);
  addRaw(name, [name, argNames = std::move(argNames), fn = std::move(fn)](const json& args) -> Reply {
    if (args.size() != n) return common::fail(detail::countError(name, n, args.size()));
    std::tuple<std::decay_t<A>...> values;
    if (auto s = detail::decodeAll(name, argNames, args, values, std::index_sequence_for<A...>{}); !s) {
      return common::fail(s.error());
    }
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(values));
      return std::string("null");
    } else {
      return encode(std::apply(fn, std::move(values)));
    }
  });
}

}  // namespace corvane::app
