#include "core/api.h"

#include "common/format.h"
#include "common/json.h"
#include "common/url.h"
#include "core/http_exchange.h"

namespace corvane::core {
namespace {

using detail::HttpExchange;

// Bodies of successful answers are small; this only stops a runaway one.
constexpr std::size_t kMaxBody = 32u << 20;

// The error of an answer that is not a success: the core's "message" from
// the first 4096 bytes of the body when they form a JSON object holding one,
// else "HTTP <status>".
common::Error answerError(HttpExchange& ex) {
  int status = ex.status();
  auto body = ex.readUpTo(kMaxErrorBody);
  if (body) {
    auto doc = common::parseJson(*body);
    if (doc && doc->is_object()) {
      auto it = doc->find("message");
      if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return common::Error(it->get<std::string>());
      }
    }
  }
  return common::Error(common::sprintf("HTTP %d", status));
}

// Sends the request; when the status is not the wanted one, the answer's
// error.
[[nodiscard]] common::Status send(HttpExchange& ex, const API& api, std::string_view method, const std::string& target,
                                  const std::string* body = nullptr) {
  return ex.start(api.Addr, method, target, api.Secret, body);
}

// The JSON body of a 200 answer, or the answer's error.
[[nodiscard]] common::Result<common::json> jsonAnswer(HttpExchange& ex) {
  if (ex.status() != 200) return std::unexpected(answerError(ex));
  bool cut = false;
  auto body = ex.readUpTo(kMaxBody, &cut);
  if (!body) return std::unexpected(std::move(body.error()));
  if (cut) return common::fail("answer of the core is too large");
  auto doc = common::parseJson(*body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return doc;
}

[[nodiscard]] common::Result<common::json> getJson(const API& api, const Context& ctx, const std::string& target) {
  HttpExchange ex(ctx);
  if (auto s = send(ex, api, "GET", target); !s) return std::unexpected(std::move(s.error()));
  return jsonAnswer(ex);
}

[[nodiscard]] common::Status needObject(const common::json& doc) {
  if (doc.is_object()) return common::ok();
  return common::fail(common::unmarshalError(doc, "an object"));
}

// Decodes one traffic line; false when it is not an object with integer
// "up" and "down".
bool trafficLine(std::string_view line, std::int64_t& up, std::int64_t& down) {
  auto doc = common::parseJson(line);
  if (!doc || !doc->is_object()) return false;
  up = 0;
  down = 0;
  return common::readKey(*doc, "up", up) && common::readKey(*doc, "down", down);
}

}  // namespace

std::shared_ptr<const API> NewAPI(std::string addr, std::string secret) {
  return std::make_shared<const API>(std::move(addr), std::move(secret));
}

common::Status API::Ping(const Context& ctx) const {
  auto doc = getJson(*this, ctx.withTimeout(kPingTimeout), "/version");
  if (!doc) return std::unexpected(std::move(doc.error()));
  return needObject(*doc);
}

common::Status API::SelectProxy(const Context& ctx, std::string_view group, std::string_view member) const {
  common::JsonWriter w;
  w.beginObject();
  w.field("name", member);
  w.endObject();
  auto body = std::move(w).result();
  if (!body) return std::unexpected(std::move(body.error()));
  HttpExchange ex(ctx.withTimeout(kCallTimeout));
  if (auto s = send(ex, *this, "PUT", "/proxies/" + common::pathEscape(group), &*body); !s) return s;
  if (ex.status() >= 300) return std::unexpected(answerError(ex));
  return common::ok();
}

common::Result<std::string> API::SelectedProxy(const Context& ctx, std::string_view group) const {
  auto doc = getJson(*this, ctx.withTimeout(kCallTimeout), "/proxies/" + common::pathEscape(group));
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::string now;
  if (!doc->is_null()) {
    if (auto s = needObject(*doc); !s) return std::unexpected(std::move(s.error()));
    if (auto s = common::readKey(*doc, "now", now); !s) return std::unexpected(std::move(s.error()));
  }
  return now;
}

common::Status API::TestGroup(const Context& ctx, std::string_view group, std::int64_t timeoutMs) const {
  if (timeoutMs < 0) timeoutMs = 0;
  std::string target = "/group/" + common::pathEscape(group) + "/delay?timeout=" + std::to_string(timeoutMs);
  auto doc = getJson(*this, ctx.withTimeout(std::chrono::milliseconds(timeoutMs) + kTestGroupExtra), target);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return needObject(*doc);
}

common::Result<core::Connections> API::Connections(const Context& ctx) const {
  auto doc = getJson(*this, ctx.withTimeout(kCallTimeout), "/connections");
  if (!doc) return std::unexpected(std::move(doc.error()));
  core::Connections out;
  if (auto s = readValue(*doc, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

common::Status API::CloseConnection(const Context& ctx, std::string_view id) const {
  std::string target = id.empty() ? "/connections" : "/connections/" + common::pathEscape(id);
  HttpExchange ex(ctx.withTimeout(kCallTimeout));
  return send(ex, *this, "DELETE", target);
}

common::Status API::StreamTraffic(const Context& ctx,
                                  const std::function<void(std::int64_t up, std::int64_t down)>& fn) const {
  HttpExchange ex(ctx);
  if (auto s = send(ex, *this, "GET", "/traffic"); !s) return s;
  if (ex.status() != 200) return std::unexpected(answerError(ex));

  std::string pending;
  char buf[8192];
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::int64_t up = 0, down = 0;
    if (trafficLine(line, up, down)) fn(up, down);
  };
  for (;;) {
    auto n = ex.read(buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (pending.size() > kMaxTrafficLine) break;
      deliver(pending);
      pending.clear();
    }
    if (pending.size() > kMaxTrafficLine) return common::fail("traffic: line longer than 64 KiB");
  }
  if (!pending.empty()) deliver(pending);
  return common::ok();
}

}  // namespace corvane::core
