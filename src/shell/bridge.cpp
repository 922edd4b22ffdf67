/*
 * Turns the page's JSON messages into handler calls and writes results, errors and events back as
 * JSON. Bridge::receive parses on the caller's thread and answers an unreadable message there; a
 * valid one goes to the task pool, where the handler runs and its reply is built. Replies and
 * events leave through send, whose mutex keeps post from running twice at once.
 */
#include "shell/bridge.h"

#include <exception>
#include <limits>
#include <utility>

namespace corvane::shell {

namespace {

// The page's ids are JavaScript numbers: any integral value in int64 range.
bool readId(const json& v, std::int64_t& out) {
  if (v.is_number_integer()) {
    // A value above the int64 maximum would turn negative in the conversion.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and the bounds are tested before the cast, which is undefined for values out of range.
    // 5.0 passes as 5; 1.5 casts to 1, differs and is refused.
    if (d != d || d < -9.2e18 || d > 9.2e18 || static_cast<double>(static_cast<std::int64_t>(d)) != d) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

common::Result<Message> parseMessage(std::string_view text, std::optional<std::int64_t>* idOut) {
  if (idOut) idOut->reset();
  if (text.size() > kMaxMessage) return common::fail("bridge: message too large");
  auto parsed = common::parseJson(text, 128);
  if (!parsed) return common::fail(common::Error("bridge: " + parsed.error().message(), parsed.error()));
  const json& v = *parsed;
  if (!v.is_object()) return common::fail("bridge: a message must be an object");

  Message m;
  auto id = v.find("id");
  if (id == v.end() || !readId(*id, m.id)) return common::fail("bridge: the message needs an integer id");
  // Handed out before the remaining checks, so {"id":10} is refused with a reply that still
  // carries 10.
  if (idOut) *idOut = m.id;

  auto call = v.find("call");
  auto shell = v.find("shell");
  // Equal when both are missing and when both are present; either way the target is unclear.
  if ((call == v.end()) == (shell == v.end())) {
    return common::fail("bridge: a message names either \"call\" or \"shell\"");
  }
  const json& name = call != v.end() ? *call : *shell;
  m.kind = call != v.end() ? Message::Kind::call : Message::Kind::shell;
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
    return common::fail("bridge: the operation name must be a non-empty text");
  }
  m.name = name.get<std::string>();

  auto args = v.find("args");
  if (args != v.end() && !args->is_null()) {
    if (!args->is_array()) return common::fail("bridge: " + m.name + ": the arguments must be a list");
    m.args = std::move(*args);
  }
  return m;
}

std::string replyMessage(std::optional<std::int64_t> id, const Reply& reply) {
  std::string out = "{\"id\":";
  out += id ? std::to_string(*id) : std::string("null");
  if (reply) {
    out += ",\"result\":";
    // The result goes in unquoted, so it must already be JSON; an empty one would break the
    // message.
    out += reply->empty() ? std::string_view("null") : std::string_view(*reply);
  } else {
    out += ",\"error\":";
    out += common::jsonQuote(reply.error().message());
  }
  out += '}';
  return out;
}

std::string eventMessage(std::string_view name, std::string_view dataJson) {
  std::string out = "{\"event\":";
  out += common::jsonQuote(name);
  out += ",\"data\":";
  out += dataJson.empty() ? std::string_view("null") : dataJson;
  out += '}';
  return out;
}

Bridge::Bridge(CallFunc app, CallFunc shell, std::function<void(std::string)> post)
    : app_(std::move(app)), shell_(std::move(shell)), post_(std::move(post)) {}

// Running tasks hold this and a reference to a handler, so they must end before the members go.
Bridge::~Bridge() { tasks_.wait(); }

void Bridge::send(std::string text) {
  // Held while post_ runs, so post_ must not call emit on the same thread: the mutex is not
  // recursive.
  std::lock_guard lock(postMu_);
  post_(std::move(text));
}

void Bridge::receive(std::string_view text) {
  std::optional<std::int64_t> id;
  auto m = parseMessage(text, &id);
  if (!m) {
    send(replyMessage(id, common::fail(m.error())));
    return;
  }
  const CallFunc& fn = m->kind == Message::Kind::call ? app_ : shell_;
  // The message moves into the task, so text need not outlive receive. As the task is noexcept, an
  // escaping exception would end the program, hence the catch-all blocks.
  tasks_.post([this, &fn, m = std::move(*m)]() noexcept {
    Reply r;
    try {
      r = fn ? fn(m.name, m.args) : Reply(common::fail("bridge: no handler for " + m.name));
    } catch (const std::exception& e) {
      r = common::fail(m.name + ": internal error: " + e.what());
    } catch (...) {
      r = common::fail(m.name + ": internal error");
    }
    try {
      send(replyMessage(m.id, r));
    } catch (...) {
      // Nothing is left to tell: the host could not take the reply.
    }
  });
}

void Bridge::emit(std::string_view name, std::string_view dataJson) { send(eventMessage(name, dataJson)); }

}  // namespace corvane::shell
