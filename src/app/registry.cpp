/*
 * Keeps a sorted map from operation name to handler and runs a handler by its name. addRaw fills
 * the map without a lock, so adding has to be over before calls begin. callText parses its text
 * and hands the value to call, which checks its shape, runs the handler and turns an escaping
 * exception into an error reply.
 */
#include "app/registry.h"

#include <exception>
#include <stdexcept>

namespace corvane::app {

namespace detail {

// index counts from 0 but the text from 1: index 1 of an operation "Pair" with names id and name
// reads "Pair: argument 2 (name): ...".
common::Error argumentError(std::string_view op, std::size_t index, const std::vector<std::string>& names,
                            const common::Error& why) {
  std::string text = std::string(op) + ": argument " + std::to_string(index + 1);
  if (index < names.size() && !names[index].empty()) text += " (" + names[index] + ")";
  return common::Error(text + ": " + why.message(), why);
}

common::Error countError(std::string_view op, std::size_t want, std::size_t got) {
  return common::Error(std::string(op) + ": want " + std::to_string(want) + (want == 1 ? " argument" : " arguments") +
                       ", got " + std::to_string(got));
}

}  // namespace detail

void Registry::addRaw(std::string name, Handler h) {
  // emplace would silently keep the old handler for a taken name, so the clash is caught first.
  if (ops_.contains(name)) throw std::logic_error("operation added twice: " + name);
  ops_.emplace(std::move(name), std::move(h));
}

Reply Registry::call(std::string_view name, const json& args) const noexcept {
  std::string what;
  try {
    auto it = ops_.find(name);
    if (it == ops_.end()) return common::fail("unknown operation " + common::jsonQuote(name));
    if (args.is_null()) return it->second(json::array());
    // Typed handlers compare args.size() with their parameter count, and an object with one member
    // would also count as 1.
    if (!args.is_array()) return common::fail(std::string(name) + ": the arguments must be a list");
    return it->second(args);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // Reporting must not throw out of a noexcept call either.
  try {
    if (fault_) fault_(name, what);
    return common::fail(std::string(name) + ": internal error: " + what);
  } catch (...) {
    return common::fail("internal error");
  }
}

Reply Registry::callText(std::string_view name, std::string_view argsJson) const noexcept {
  try {
    auto args = common::parseJson(argsJson);
    if (!args) return common::fail(std::string(name) + ": bad arguments: " + args.error().message());
    return call(name, *args);
  } catch (...) {
    return common::fail("internal error");
  }
}

bool Registry::has(std::string_view name) const { return ops_.find(name) != ops_.end(); }

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [k, v] : ops_) out.push_back(k);
  return out;
}

}  // namespace corvane::app
