/*
 * Builds the set of outbounds from the configuration and opens connections through them.
 * Outbounds::build turns the options into objects indexed by tag, then rejects missing references
 * and cycles. Outbounds::dial resolves a tag and calls that object's dial, which connects through
 * dialOut or, for a group, hands over to the selected member; a detour or a group leads back to
 * Outbounds::dial with depth raised by one. A Stream carries the socket back together with bytes
 * read past a proxy's answer. A group's current member and the measured delays can change at run
 * time and are guarded by mutexes.
 */
#include "outbound.h"

#include <functional>
#include <set>

#include <fmt/format.h>

#include "log.h"
#include "tracker.h"

namespace standin {

namespace {

// Limits hops at dial time. build already refuses cycles, so this bounds long chains without a
// loop, and it also ends the walk in chain.
constexpr int kMaxDepth = 16;

const std::set<std::string> kOutboundTypes = {
    "direct", "block",     "dns",      "selector",  "urltest", "socks",     "http",  "shadowsocks", "vmess", "trojan",
    "naive",  "wireguard", "hysteria", "shadowtls", "tuic",    "hysteria2", "vless", "tor",         "ssh",   "anytls"};
const std::set<std::string> kEndpointTypes = {"wireguard", "tailscale"};

// A missing key and a value of another type both give an empty string, so callers can't tell a
// mistyped field from an absent one.
std::string stringField(const json& raw, const char* key) {
  auto it = raw.find(key);
  return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<Destination, std::string> serverOf(const OutboundOptions& o) {
  std::string server = stringField(o.raw, "server");
  auto port = o.raw.find("server_port");
  if (server.empty()) return std::unexpected("missing server address");
  // The range is checked on the wide integer before the narrowing cast, since 65537 would
  // otherwise become port 1. A quoted port or a fraction is refused with the same text as a
  // missing one.
  if (port == o.raw.end() || !port->is_number_integer() || port->get<long long>() < 1 ||
      port->get<long long>() > 65535) {
    return std::unexpected("missing server port");
  }
  return Destination{server, static_cast<std::uint16_t>(port->get<long long>())};
}

// Connects straight to the destination: direct, and the types the stand-in
// does not speak.
class DirectOutbound : public Outbound {
 public:
  using Outbound::Outbound;
  // The connection still goes through the detour if one is set. The type comes from the
  // configuration, so the log line names vmess, for example, though that protocol is not spoken.
  awaitable<Stream> dial(const Outbounds& all, Destination destination, Deadline deadline, int depth) const override {
    logInfo("{}: outbound connection to {}", name(), destination.str());
    co_return co_await dialOut(all, destination, deadline, depth);
  }
};

class BlockOutbound : public Outbound {
 public:
  using Outbound::Outbound;
  awaitable<Stream> dial(const Outbounds&, Destination destination, Deadline, int) const override {
    logInfo("{}: blocked connection to {}", name(), destination.str());
    throw DialError("blocked");
    // Never reached; the co_await makes this function a coroutine.
    auto executor = co_await asio::this_coro::executor;
    co_return Stream{tcp::socket(executor), {}};
  }
};

// A proxy reached over TCP that is asked for the destination in a handshake
// of its own; failures read "<label>: <reason>", or "<label>: i/o timeout"
// once the deadline closed the socket.
class HandshakeOutbound : public Outbound {
 public:
  HandshakeOutbound(std::string type, std::string label, std::string tag, std::string detour, Destination server,
                    std::string user, std::string password)
      : Outbound(std::move(type), std::move(tag), std::move(detour)),
        label_(std::move(label)),
        server_(std::move(server)),
        user_(std::move(user)),
        password_(std::move(password)) {}

  // Connects to the proxy rather than the destination, then lets the subclass ask for the
  // destination. A DialError from either step passes through unchanged; only protocol and system
  // errors are given the label here.
  awaitable<Stream> dial(const Outbounds& all, Destination destination, Deadline deadline, int depth) const override {
    logInfo("{}: outbound connection to {}", name(), destination.str());
    Stream stream = co_await dialOut(all, server_, deadline, depth);
    auto watchdog = closeAt(stream.socket, deadline);
    try {
      co_await handshake(stream, destination);
    } catch (const ProtocolError& e) {
      // When the deadline closes the socket, a pending read ends as a ProtocolError about the end
      // of the stream and a pending write as a system_error, so both handlers ask fired before
      // using the error's own text.
      throw DialError(watchdog.fired() ? label_ + ": i/o timeout" : fmt::format("{}: {}", label_, e.what()));
    } catch (const boost::system::system_error& e) {
      throw DialError(watchdog.fired() ? label_ + ": i/o timeout" : fmt::format("{}: {}", label_, goMessage(e.code())));
    }
    co_return stream;
  }

 protected:
  // Speaks the proxy's request for the destination over stream.socket and
  // leaves what arrived past the answer in stream.pending.
  virtual awaitable<void> handshake(Stream& stream, const Destination& destination) const = 0;

  bool hasCredentials() const { return !user_.empty() || !password_.empty(); }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  std::string label_;
  Destination server_;
  std::string user_;
  std::string password_;
};

class SocksOutbound : public HandshakeOutbound {
 public:
  SocksOutbound(std::string tag, std::string detour, Destination server, std::string user, std::string password)
      : HandshakeOutbound("socks", "socks5", std::move(tag), std::move(detour), std::move(server), std::move(user),
                          std::move(password)) {}

 protected:
  awaitable<void> handshake(Stream& stream, const Destination& destination) const override {
    BufferedSocket in(stream.socket, std::move(stream.pending));
    bool auth = hasCredentials();
    // A named value: GCC 12 frees a conditional temporary passed to an awaited
    // call twice.
    std::string greeting = auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    co_await writeAll(stream.socket, greeting);
    std::string choice = co_await in.readExact(2);
    if (choice[0] != 0x05) throw DialError("socks5: bad server version");
    // Only one method is offered: 2 (user name and password) with credentials, else 0. A server
    // that picks 0 anyway skips the login, while a pick of 2 without credentials falls to the
    // error below.
    if (choice[1] == 0x02 && auth) {
      std::string request = "\x01";
      request += static_cast<char>(user().size());
      request += user();
      request += static_cast<char>(password().size());
      request += password();
      co_await writeAll(stream.socket, request);
      std::string status = co_await in.readExact(2);
      if (status[1] != 0x00) throw DialError("socks5: authentication failed");
    } else if (choice[1] != 0x00) {
      throw DialError("socks5: no acceptable authentication method");
    }
    co_await writeAll(stream.socket, std::string("\x05\x01\x00", 3) + encodeSocksAddress(destination));
    // The fixed head is version, reply code and a reserved byte. The address after it has a
    // variable length and is read only to move past it; otherwise its bytes would end up in
    // pending as payload.
    std::string reply = co_await in.readExact(3);
    co_await readSocksAddress(in);
    if (reply[1] != 0x00)
      throw DialError(fmt::format("socks5: remote connect failed (reply {})", static_cast<int>(reply[1])));
    stream.pending = std::move(in.buffered());
  }
};

class HttpOutbound : public HandshakeOutbound {
 public:
  HttpOutbound(std::string tag, std::string detour, Destination server, std::string user, std::string password)
      : HandshakeOutbound("http", "http proxy", std::move(tag), std::move(detour), std::move(server), std::move(user),
                          std::move(password)) {}

 protected:
  awaitable<void> handshake(Stream& stream, const Destination& destination) const override {
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", destination.str());
    if (hasCredentials()) request += "Proxy-Authorization: Basic " + base64Encode(user() + ":" + password()) + "\r\n";
    request += "\r\n";
    co_await writeAll(stream.socket, request);
    BufferedSocket in(stream.socket, std::move(stream.pending));
    // Consumes through the blank line and no further, so data that the target sent right behind
    // the answer remains in the buffer for pending. A head over 65536 bytes is a ProtocolError,
    // which dial turns into a DialError.
    std::string head = co_await in.readUntil("\r\n\r\n", 65536);
    std::string status = head.substr(0, head.find("\r\n"));
    auto space = status.find(' ');
    // For HTTP/1.1 200 OK the first space is at index 8 and the three characters from index 9 are
    // compared. Only 200 opens the tunnel; 204 or 407 ends in the error.
    if (!status.starts_with("HTTP/1.") || space == std::string::npos || status.compare(space + 1, 3, "200") != 0) {
      throw DialError(fmt::format("http proxy: unexpected response: {}", status));
    }
    stream.pending = std::move(in.buffered());
  }
};

// Shadowsocks without encryption: the target address in SOCKS form, then the
// payload as it is.
class ShadowsocksNoneOutbound : public Outbound {
 public:
  ShadowsocksNoneOutbound(std::string tag, std::string detour, Destination server)
      : Outbound("shadowsocks", std::move(tag), std::move(detour)), server_(std::move(server)) {}

  // The header gets no answer, so dial returns as soon as it is written, and a target that the
  // server can't reach shows up only later, on the stream.
  awaitable<Stream> dial(const Outbounds& all, Destination destination, Deadline deadline, int depth) const override {
    logInfo("{}: outbound connection to {}", name(), destination.str());
    Stream stream = co_await dialOut(all, server_, deadline, depth);
    std::string header = encodeSocksAddress(destination);
    auto [ec, n] = co_await asio::async_write(stream.socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (ec) throw DialError(fmt::format("shadowsocks: {}", goMessage(ec)));
    co_return stream;
  }

 private:
  Destination server_;
};

// Checks the type first, then the build fault, then the fields the type needs. Errors carry no
// position; build puts the entry's kind and index in front.
std::expected<std::unique_ptr<Outbound>, std::string> makeOutbound(const OutboundOptions& o, const Faults& faults) {
  const std::string& type = o.type;
  std::string kind = o.endpoint ? "endpoint" : "outbound";
  const auto& known = o.endpoint ? kEndpointTypes : kOutboundTypes;
  if (!known.contains(type)) return std::unexpected(fmt::format("unknown {} type: {}", kind, type));
  if (faults.rejectTypes.contains(type)) {
    if (type == "naive")
      return std::unexpected("naive outbound is not included in this build, rebuild with -tags with_naive_outbound");
    return std::unexpected(
        fmt::format("{} {} is not included in this build, rebuild with -tags with_{}", type, kind, type));
  }
  std::string detour = stringField(o.raw, "detour");
  std::string user = stringField(o.raw, "username");
  std::string password = stringField(o.raw, "password");

  if (type == "direct" || type == "dns") return std::make_unique<DirectOutbound>(type, o.tag, detour);
  if (type == "block") return std::make_unique<BlockOutbound>(type, o.tag, "");
  if (type == "selector" || type == "urltest") {
    auto members = o.raw.find("outbounds");
    if (members == o.raw.end() || !members->is_array() || members->empty()) return std::unexpected("missing tags");
    std::vector<std::string> tags;
    for (const auto& m : *members) {
      if (!m.is_string()) return std::unexpected("outbounds: expected a list of tags");
      tags.push_back(m.get<std::string>());
    }
    // The first tag is the starting choice, and only a selector honours default, which must be a
    // member: with outbounds a, b and default b, a selector starts at b but a urltest at a.
    std::string now = tags.front();
    std::string preferred = stringField(o.raw, "default");
    if (type == "selector" && !preferred.empty()) {
      if (std::find(tags.begin(), tags.end(), preferred) == tags.end()) {
        return std::unexpected(fmt::format("default outbound not found: {}", preferred));
      }
      now = preferred;
    }
    std::string url = stringField(o.raw, "url");
    if (type == "urltest" && url.empty()) url = "https://www.gstatic.com/generate_204";
    int tolerance = 50;
    if (auto t = o.raw.find("tolerance"); t != o.raw.end() && t->is_number_integer()) tolerance = t->get<int>();
    return std::make_unique<Group>(type, o.tag, std::move(tags), std::move(now), std::move(url), tolerance);
  }
  if (type == "socks" || type == "http" || type == "shadowsocks") {
    // Runs before the method check below, so a shadowsocks entry with an unspoken method still
    // needs a valid server, though its direct fallback never uses it.
    auto server = serverOf(o);
    if (!server) return std::unexpected(server.error());
    if (type == "socks") {
      std::string version = stringField(o.raw, "version");
      if (!version.empty() && version != "5")
        logWarn("outbound/socks[{}]: socks version {} is spoken as 5 by the stand-in", o.tag, version);
      return std::make_unique<SocksOutbound>(o.tag, detour, *server, user, password);
    }
    if (type == "http") {
      auto tls = o.raw.find("tls");
      if (tls != o.raw.end() && tls->is_object() && tls->value("enabled", false)) {
        logWarn("outbound/http[{}]: tls is not spoken by the stand-in; connecting in plain text", o.tag);
      }
      return std::make_unique<HttpOutbound>(o.tag, detour, *server, user, password);
    }
    std::string method = stringField(o.raw, "method");
    if (method == "none") return std::make_unique<ShadowsocksNoneOutbound>(o.tag, detour, *server);
    logWarn("outbound/shadowsocks[{}]: method {} is not spoken by the stand-in; connecting directly", o.tag, method);
    return std::make_unique<DirectOutbound>(type, o.tag, detour);
  }
  logWarn("{}/{}[{}]: not spoken by the stand-in; connecting directly", kind, type, o.tag);
  return std::make_unique<DirectOutbound>(type, o.tag, detour);
}

}  // namespace

std::string Outbound::name() const { return fmt::format("outbound/{}[{}]", type_, tag_); }

std::vector<std::string> Outbound::dependencies() const {
  if (detour_.empty()) return {};
  return {detour_};
}

// For proxies the destination here is the proxy's own server. A detour's Stream is passed on
// whole, because its pending bytes already belong to this connection; a fresh TCP connection
// starts with none.
awaitable<Stream> Outbound::dialOut(const Outbounds& all, Destination destination, Deadline deadline, int depth) const {
  if (detour_.empty()) {
    tcp::socket socket = co_await connectTcp(destination, deadline);
    co_return Stream{std::move(socket), {}};
  }
  co_return co_await all.dial(detour_, destination, deadline, depth + 1);
}

std::string Group::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool Group::select(const std::string& member) {
  if (std::find(members_.begin(), members_.end(), member) == members_.end()) return false;
  std::lock_guard lock(mu_);
  now_ = member;
  return true;
}

awaitable<Stream> Group::dial(const Outbounds& all, Destination destination, Deadline deadline, int depth) const {
  // Reads the choice once per dial: a select that comes later affects new connections but not this
  // one.
  std::string member = now();
  co_return co_await all.dial(member, destination, deadline, depth + 1);
}

// Works in three passes: create, check references, then search for cycles. The order matters,
// because an entry may refer to one that comes later in the list, and the cycle search uses at,
// which would throw for an unknown tag.
std::expected<std::unique_ptr<Outbounds>, std::string> Outbounds::build(const std::vector<OutboundOptions>& options,
                                                                        const Faults& faults) {
  auto out = std::make_unique<Outbounds>();
  for (const auto& o : options) {
    std::string where = fmt::format("initialize {}[{}]", o.endpoint ? "endpoint" : "outbound", o.index);
    if (out->byTag_.contains(o.tag))
      return std::unexpected(fmt::format("{}: duplicate outbound/endpoint tag: {}", where, o.tag));
    auto made = makeOutbound(o, faults);
    if (!made) return std::unexpected(fmt::format("{}: {}", where, made.error()));
    // The raw pointer is taken before the move; list_ owns the object, whose address does not
    // change when the unique_ptr or the vector moves.
    out->byTag_[o.tag] = made->get();
    out->list_.push_back(std::move(*made));
  }
  if (out->list_.empty()) {
    auto direct = std::make_unique<DirectOutbound>("direct", "direct", "");
    out->byTag_["direct"] = direct.get();
    out->list_.push_back(std::move(direct));
  }
  for (const auto& o : out->list_) {
    for (const auto& dep : o->dependencies()) {
      if (!out->byTag_.contains(dep))
        return std::unexpected(fmt::format("{}: dependency[{}] not found", o->name(), dep));
    }
  }
  // A tag that reaches itself through members or detours would dial forever.
  std::map<std::string, int> state;  // 1: on the path, 2: done
  // Depth-first search. If a detours to b and b to a, both are marked 1 when a is reached again,
  // which proves the loop. If a and b both lead to c, c is already 2 at the second visit and is
  // not searched again.
  std::function<bool(const Outbound&)> cyclic = [&](const Outbound& o) {
    // The reference stays valid through the recursion because std::map does not move its entries
    // on insertion.
    int& s = state[o.tag()];
    if (s == 1) return true;
    if (s == 2) return false;
    s = 1;
    for (const auto& dep : o.dependencies()) {
      if (cyclic(*out->byTag_.at(dep))) return true;
    }
    state[o.tag()] = 2;
    return false;
  };
  for (const auto& o : out->list_) {
    if (cyclic(*o)) return std::unexpected(fmt::format("{}: circular dependency", o->name()));
  }
  return out;
}

const Outbound* Outbounds::find(const std::string& tag) const {
  auto it = byTag_.find(tag);
  return it == byTag_.end() ? nullptr : it->second;
}

Group* Outbounds::findGroup(const std::string& tag) const {
  auto it = byTag_.find(tag);
  return it == byTag_.end() ? nullptr : dynamic_cast<Group*>(it->second);
}

// The arguments are taken by value since the coroutine may still be suspended after the caller's
// own strings are gone. A depth of 16 is still served and 17 is refused.
awaitable<Stream> Outbounds::dial(std::string tag, Destination destination, Deadline deadline, int depth) const {
  const Outbound* o = find(tag);
  if (o == nullptr) throw DialError(fmt::format("outbound not found: {}", tag));
  if (depth > kMaxDepth) throw DialError("too many nested outbounds");
  co_return co_await o->dial(*this, std::move(destination), deadline, depth);
}

// Follows the groups' current choices and returns the path with the final outbound first: if auto
// has chosen proxy, the result is proxy, auto. Detours are not listed, and a tag that is unknown
// or not a group comes back alone.
std::vector<std::string> Outbounds::chain(const std::string& tag) const {
  std::vector<std::string> path;
  std::string next = tag;
  while (path.size() <= static_cast<std::size_t>(kMaxDepth)) {
    path.push_back(next);
    Group* group = findGroup(next);
    if (group == nullptr) break;
    next = group->now();
  }
  return {path.rbegin(), path.rend()};
}

void Outbounds::recordDelay(const std::string& tag, int ms) const {
  std::lock_guard lock(delayMu_);
  delays_[tag] = {rfc3339Now(), ms};
}

// The copy is made under the lock, so a concurrent recordDelay can't change what the caller reads.
std::optional<std::pair<std::string, int>> Outbounds::lastDelay(const std::string& tag) const {
  std::lock_guard lock(delayMu_);
  auto it = delays_.find(tag);
  if (it == delays_.end()) return std::nullopt;
  return it->second;
}

// Unlisted types come back unchanged, so a new type shows its configuration name until it is added
// here.
std::string clashType(const std::string& type) {
  static const std::map<std::string, std::string> kNames = {{"direct", "Direct"},
                                                            {"block", "Reject"},
                                                            {"dns", "DNS"},
                                                            {"selector", "Selector"},
                                                            {"urltest", "URLTest"},
                                                            {"socks", "Socks"},
                                                            {"http", "HTTP"},
                                                            {"shadowsocks", "Shadowsocks"},
                                                            {"vmess", "VMess"},
                                                            {"trojan", "Trojan"},
                                                            {"naive", "Naive"},
                                                            {"wireguard", "WireGuard"},
                                                            {"hysteria", "Hysteria"},
                                                            {"shadowtls", "ShadowTLS"},
                                                            {"tuic", "TUIC"},
                                                            {"hysteria2", "Hysteria2"},
                                                            {"vless", "VLESS"},
                                                            {"tor", "Tor"},
                                                            {"ssh", "SSH"},
                                                            {"anytls", "AnyTLS"},
                                                            {"tailscale", "Tailscale"}};
  auto it = kNames.find(type);
  return it == kNames.end() ? type : it->second;
}

}  // namespace standin
