#include "warp/warp.h"

#include <chrono>
#include <cstdio>
#include <tuple>
#include <vector>

#include "common/base64.h"
#include "common/format.h"
#include "common/ip.h"
#include "common/json_fields.h"
#include "common/local_time.h"
#include "i18n/i18n.h"
#include "platform/crypto.h"

namespace corvane::warp {

using common::field;
using common::json;
using i18n::T;

namespace {

constexpr std::int64_t kMtu = 1280;

// ---- The request -------------------------------------------------------------

struct RegRequest {
  std::string key;
  std::string installId;
  std::string fcmToken;
  std::string tos;
  std::string model = "PC";
  std::string type = "Android";
  std::string locale = "en_US";
};

constexpr auto kRegRequestFields = std::tuple{
    field("key", &RegRequest::key),
    field("install_id", &RegRequest::installId),
    field("fcm_token", &RegRequest::fcmToken),
    field("tos", &RegRequest::tos),
    field("model", &RegRequest::model),
    field("type", &RegRequest::type),
    field("locale", &RegRequest::locale),
};

void writeJson(common::JsonWriter& w, const RegRequest& r) { common::writeFields(w, r, kRegRequestFields); }

// ---- The answer: only what the endpoint needs ------------------------------------

struct PeerEndpoint {
  std::string v4;
  std::string host;
};
constexpr auto kPeerEndpointFields = std::tuple{field("v4", &PeerEndpoint::v4), field("host", &PeerEndpoint::host)};
[[nodiscard]] common::Status readValue(const json& v, PeerEndpoint& out) {
  return common::readFields(v, out, kPeerEndpointFields, "PeerEndpoint");
}

struct Peer {
  std::string publicKey;
  PeerEndpoint endpoint;
};
constexpr auto kPeerFields = std::tuple{field("public_key", &Peer::publicKey), field("endpoint", &Peer::endpoint)};
[[nodiscard]] common::Status readValue(const json& v, Peer& out) {
  return common::readFields(v, out, kPeerFields, "Peer");
}

struct Addresses {
  std::string v4;
  std::string v6;
};
constexpr auto kAddressesFields = std::tuple{field("v4", &Addresses::v4), field("v6", &Addresses::v6)};
[[nodiscard]] common::Status readValue(const json& v, Addresses& out) {
  return common::readFields(v, out, kAddressesFields, "Addresses");
}

struct Interface {
  Addresses addresses;
};
constexpr auto kInterfaceFields = std::tuple{field("addresses", &Interface::addresses)};
[[nodiscard]] common::Status readValue(const json& v, Interface& out) {
  return common::readFields(v, out, kInterfaceFields, "Interface");
}

struct Config {
  std::string clientId;
  std::vector<Peer> peers;
  Interface iface;
};
constexpr auto kConfigFields = std::tuple{field("client_id", &Config::clientId), field("peers", &Config::peers),
                                          field("interface", &Config::iface)};
[[nodiscard]] common::Status readValue(const json& v, Config& out) {
  return common::readFields(v, out, kConfigFields, "Config");
}

struct Answer {
  Config config;
};
constexpr auto kAnswerFields = std::tuple{field("config", &Answer::config)};
[[nodiscard]] common::Status readValue(const json& v, Answer& out) {
  return common::readFields(v, out, kAnswerFields, "Answer");
}

// ---- Helpers -------------------------------------------------------------------

// UTC "2006-01-02T15:04:05.000Z".
std::string tosTime(common::SysTime now) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(now);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::string nodeName(common::SysTime now) {
  const std::tm local = common::localTime(now);
  char buf[64];
  std::snprintf(buf, sizeof buf, "WARP %02d%02d-%lld", local.tm_mon + 1, local.tm_mday,
                static_cast<long long>(common::unixSeconds(now) % 1000));
  return buf;
}

// The peer's address: the host of "host:port" when it is an IP address,
// else the service's own endpoint.
std::string peerHost(std::string_view v4) {
  auto hp = common::splitHostPort(v4);
  if (hp && common::parseAddr(hp->host)) return hp->host;
  return std::string(kDefaultPeerHost);
}

common::Error unrecognised() { return common::Error(T("Cloudflare 的回复无法识别")); }

}  // namespace

std::array<std::int64_t, 3> reserved(std::string_view clientId) {
  auto bytes = common::base64::decode(clientId);
  if (!bytes || bytes->size() < 3) return {0, 0, 0};
  return {static_cast<unsigned char>((*bytes)[0]), static_cast<unsigned char>((*bytes)[1]),
          static_cast<unsigned char>((*bytes)[2])};
}

common::Result<Registration> Register(std::stop_token stop, const common::http::Proxied& client, const Options& opts) {
  auto keys = platform::crypto::x25519KeyPair();
  if (!keys) return common::fail(keys.error());

  const common::SysTime now = opts.clock->now();
  RegRequest body;
  body.key = common::base64::encode(keys->publicKey);
  body.tos = tosTime(now);
  auto text = common::toJsonText(body);
  if (!text) return common::fail(text.error());

  common::http::Request req;
  req.method = "POST";
  req.url = opts.apiBase + "/reg";
  req.proxy = client.proxy;
  if (client.timeout > common::Duration::zero()) req.timeout = client.timeout;
  req.maxBody = kMaxAnswer;
  req.headers.add("Content-Type", "application/json; charset=UTF-8");
  req.headers.add("CF-Client-Version", "a-6.30-3596");
  req.userAgent = "okhttp/3.12.1";
  req.body = std::move(*text);
  auto resp = client.client.send(req, stop);
  if (!resp) return common::fail(common::errorf(T("连接 Cloudflare 失败：%w"), resp.error()));
  if (resp->status != 200) {
    return common::fail(common::sprintf(T("Cloudflare 拒绝了注册（HTTP %d），请稍后再试"), resp->status));
  }

  auto doc = common::parseJson(resp->body);
  if (!doc) return common::fail(unrecognised());
  Answer answer;
  if (auto read = readValue(*doc, answer); !read) return common::fail(unrecognised());
  const Config& cfg = answer.config;
  if (cfg.peers.empty() || cfg.iface.addresses.v4.empty()) return common::fail(unrecognised());

  json address = json::array({cfg.iface.addresses.v4 + "/32"});
  if (!cfg.iface.addresses.v6.empty()) address.push_back(cfg.iface.addresses.v6 + "/128");
  const Peer& first = cfg.peers.front();
  const auto res = reserved(cfg.clientId);
  json peer = {
      {"address", peerHost(first.endpoint.v4)},
      {"port", kPeerPort},
      {"public_key", first.publicKey},
      {"allowed_ips", json::array({"0.0.0.0/0", "::/0"})},
      {"reserved", json::array({res[0], res[1], res[2]})},
  };
  Registration out;
  out.name = nodeName(now);
  out.endpoint = {
      {"type", "wireguard"},
      {"address", std::move(address)},
      {"private_key", common::base64::encode(keys->privateKey)},
      {"mtu", kMtu},
      {"peers", json::array({std::move(peer)})},
  };
  return out;
}

}  // namespace corvane::warp
