/*
 * Provides loopback peers to test a relay against: an echo target, a SOCKS5 server that checks a
 * password, and a WebSocket server with optional TLS and multiplexing, plus a maker of self-signed
 * certificates. Each server runs its coroutines on one thread of its own; acceptEach takes
 * connections and spawns a handler for each. The SOCKS and WebSocket servers note what clients
 * asked for in locked lists, which the test reads as copies from its own thread. Constructors bind
 * and queue the accept loop before starting the thread, and destructors stop it before the state
 * goes.
 */
#include "gost/testing/peers.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/guarded.h"
#include "gost/mux.h"

namespace corvane::gost::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Copies the bytes out, because the data still belongs to the BIO and goes with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

tcp::endpoint loopback(int port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
}

// A fixed port was only found free, as the hub finds one for a core: a
// short-lived socket of another test may hold it for a moment, so binding is
// tried again (the limit is a give-up for a broken run).
void listenOn(tcp::acceptor& a, int port) {
  a.open(tcp::v4());
  // Lets a fixed port be bound again while old connections on it are still winding down.
  a.set_option(asio::socket_base::reuse_address(true));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    error_code ec;
    a.bind(loopback(port), ec);
    if (!ec) break;
    // Port 0 asks the system for a free port, so a failure there isn't a passing clash and is
    // thrown at once.
    if (port == 0 || ec != asio::error::address_in_use || std::chrono::steady_clock::now() >= giveUp) {
      throw boost::system::system_error(ec, "bind");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  a.listen();
}

// One direction of a spliced pair; the end of either closes both.
template <class From, class To>
asio::awaitable<void> pipe(From& from, To& to, std::function<void()> closeBoth) {
  // The loop has no normal exit: end of stream arrives as an exception from the read, just like a
  // real error. Calling closeBoth afterwards makes the opposite pipe's pending read fail, so the
  // pair finishes together.
  std::vector<char> buf(65536);
  try {
    for (;;) {
      std::size_t n = co_await from.async_read_some(asio::buffer(buf), use_awaitable);
      co_await asio::async_write(to, asio::buffer(buf.data(), n), use_awaitable);
    }
  } catch (const std::exception&) {
  }
  closeBoth();
}

// A thread with its io_context; stopped and joined first on destruction.
struct Runner {
  asio::io_context io;
  std::jthread thread;
  void start() {
    thread = std::jthread([this] { io.run(); });
  }
  // Owners call this from their destructor, before the members of a derived Impl, such as the
  // acceptor, are destroyed under a running thread. Work still queued is abandoned, not finished.
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// Makes a self-signed certificate with a fresh P-256 key and returns both as PEM. Being its own
// issuer, it can serve as the server's certificate and also as the root a client trusts.
TestCert makeCert(const std::vector<std::string>& dnsNames) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) throw std::runtime_error("openssl: cannot make a key");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to a day ahead, so a small clock difference doesn't make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  std::string san;
  // Two names a.test and b.test become "DNS:a.test,DNS:b.test".
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  // The certificate takes its own copy, so the extension is freed here.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(x, key, EVP_sha256());
  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, x);
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestCert out{bioText(certBio), bioText(keyBio)};
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// --- echo ----------------------------------------------------------------------

struct EchoTarget::Impl : Runner {
  // The Runner base is built first, so io exists when the acceptor is tied to it.
  tcp::acceptor acc{io};
};

namespace {

// The coroutine owns the socket, so returning from it closes the connection. The client's end of
// stream also lands in the catch and is the usual way out.
asio::awaitable<void> echo(tcp::socket s) {
  std::vector<char> buf(65536);
  try {
    for (;;) {
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), use_awaitable);
      co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

// Serves connections side by side on the acceptor's executor. It ends at the first failed accept,
// which is also how closing the acceptor stops it; connections already spawned carry on.
asio::awaitable<void> acceptEach(tcp::acceptor& acc, std::function<asio::awaitable<void>(tcp::socket)> serve) {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await acc.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Small writes go out at once instead of waiting to be merged. A failure here is ignored.
    s.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acc.get_executor(), serve(std::move(s)), asio::detached);
  }
}

}  // namespace

// The accept loop is queued before the thread starts, because io.run returns at once when it has
// no work. The port is already bound when the constructor returns, so port() can be used straight
// away.
EchoTarget::EchoTarget() : impl_(std::make_shared<Impl>()) {
  listenOn(impl_->acc, 0);
  asio::co_spawn(impl_->io, acceptEach(impl_->acc, echo), asio::detached);
  impl_->start();
}
EchoTarget::~EchoTarget() { impl_->stop(); }
int EchoTarget::port() const { return impl_->acc.local_endpoint().port(); }

// --- SOCKS entry ------------------------------------------------------------------

struct SocksEntry::Impl : Runner {
  tcp::acceptor acc{io};
  std::string password;
  // Filled on the network thread and read from the test's, hence the lock.
  mutable common::Locked<std::vector<Request>> requests;
};

namespace {

// Plays the server's half of the exchange in socks5.cpp, then splices the client to a loopback
// port. A client that hangs up early makes a read throw, which just ends this connection.
asio::awaitable<void> socksServe(SocksEntry::Impl* impl, tcp::socket s) {
  try {
    unsigned char head[4];
    co_await asio::async_read(s, asio::buffer(head, 2), use_awaitable);
    std::string methods(head[1], '\0');
    co_await asio::async_read(s, asio::buffer(methods), use_awaitable);
    // Only user name and password (method 2) is accepted; a client that doesn't offer it gets
    // 0xff, meaning no method fits.
    if (methods.find('\x02') == std::string::npos) {
      co_await asio::async_write(s, asio::buffer("\x05\xff", 2), use_awaitable);
      co_return;
    }
    co_await asio::async_write(s, asio::buffer("\x05\x02", 2), use_awaitable);
    co_await asio::async_read(s, asio::buffer(head, 2), use_awaitable);
    std::string user(head[1], '\0');
    co_await asio::async_read(s, asio::buffer(user), use_awaitable);
    co_await asio::async_read(s, asio::buffer(head, 1), use_awaitable);
    std::string pass(head[0], '\0');
    co_await asio::async_read(s, asio::buffer(pass), use_awaitable);
    // Besides the exact password, the user name has to begin with "gost".
    bool ok = pass == impl->password && user.starts_with("gost");
    // The length is given explicitly since the success reply contains a zero byte.
    co_await asio::async_write(s, asio::buffer(ok ? "\x01\x00" : "\x01\x01", 2), use_awaitable);
    if (!ok) co_return;
    co_await asio::async_read(s, asio::buffer(head, 4), use_awaitable);
    std::string host;
    if (head[3] == 3) {
      unsigned char len = 0;
      co_await asio::async_read(s, asio::buffer(&len, 1), use_awaitable);
      host.resize(len);
      co_await asio::async_read(s, asio::buffer(host), use_awaitable);
    } else {
      // Type 1 is IPv4; the remaining types are read as a 16-byte IPv6 address.
      std::size_t len = head[3] == 1 ? 4 : 16;
      std::array<unsigned char, 16> raw{};
      co_await asio::async_read(s, asio::buffer(raw.data(), len), use_awaitable);
      if (len == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(raw.begin(), 4, b.begin());
        host = asio::ip::address_v4(b).to_string();
      } else {
        host = asio::ip::address_v6(raw).to_string();
      }
    }
    unsigned char portBytes[2];
    co_await asio::async_read(s, asio::buffer(portBytes, 2), use_awaitable);
    int port = portBytes[0] << 8 | portBytes[1];
    // Recorded before dialling, so requests whose connection then fails are listed too.
    impl->requests.lock()->push_back({user, host, port});
    tcp::socket out(s.get_executor());
    error_code ec;
    // The requested host is only recorded: the connection goes to loopback at the requested port,
    // so tests can use made-up names without resolving them.
    co_await out.async_connect(loopback(port), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // Reply code 5, connection refused, is sent whatever the reason the dial failed.
      co_await asio::async_write(s, asio::buffer("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), use_awaitable);
      co_return;
    }
    out.set_option(tcp::no_delay(true));
    co_await asio::async_write(s, asio::buffer("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10), use_awaitable);
    auto closeBoth = [&] {
      error_code ignored;
      s.close(ignored);
      out.close(ignored);
    };
    // Waits for both directions, which keeps the sockets and closeBoth, captured by reference,
    // alive until neither pipe needs them.
    co_await (pipe(s, out, closeBoth) && pipe(out, s, closeBoth));
  } catch (const std::exception&) {
  }
}

}  // namespace

// The password is set before the thread starts, so handlers can read it without a lock. They hold
// a plain pointer to Impl, which holds good because the destructor joins the thread first.
SocksEntry::SocksEntry(int port, std::string password) : impl_(std::make_shared<Impl>()) {
  impl_->password = std::move(password);
  listenOn(impl_->acc, port);
  Impl* impl = impl_.get();
  asio::co_spawn(impl_->io, acceptEach(impl_->acc, [impl](tcp::socket s) { return socksServe(impl, std::move(s)); }),
                 asio::detached);
  impl_->start();
}
SocksEntry::~SocksEntry() { impl_->stop(); }

std::vector<SocksEntry::Request> SocksEntry::requests() const { return *impl_->requests.lock(); }

// Closes the acceptor on the network thread, where the accept loop uses it, and returns only once
// that is done. Connections already accepted go on. Calling this from the network thread would
// block the very task it waits for.
void SocksEntry::stopListening() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    error_code ec;
    impl_->acc.close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

// --- gost-plugin server -------------------------------------------------------------

struct GostServer::Impl : Runner {
  Settings settings;
  tcp::acceptor acc{io};
  // Stays null unless the settings ask for TLS.
  std::unique_ptr<asio::ssl::context> tls;
  mutable common::Locked<std::vector<Upgrade>> upgrades;

  void record(const Upgrade& u) { upgrades.lock()->push_back(u); }
};

namespace {

// Where a connection's record sits during its TLS handshake (Asio keeps
// its own data in the connection's app data).
int upgradeIndex() {
  // Allocated once, on first use, and shared by all connections of the process.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs inside the handshake. It stores the client's offer as sent, each name behind its length
// byte, then picks http/1.1 if offered: a client listing h2 and http/1.1 gets http/1.1.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  auto* up = static_cast<GostServer::Upgrade*>(SSL_get_ex_data(ssl, upgradeIndex()));
  if (up) up->alpn.assign(reinterpret_cast<const char*>(in), inlen);
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake continues without ALPN instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Carries bytes both ways with no framing beyond the WebSocket's own. Message boundaries don't
// matter on the way in; on the way out each read from the target becomes one message.
template <class Ws>
asio::awaitable<void> plainServe(Ws& ws, tcp::socket& target) {
  auto closeBoth = [&] {
    error_code ec;
    // Closes the TCP socket underneath, without a WebSocket close handshake, so the other
    // direction's pending read fails at once.
    beast::get_lowest_layer(ws).close(ec);
    target.close(ec);
  };
  auto fromWs = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    try {
      for (;;) {
        std::size_t n = co_await ws.async_read_some(asio::buffer(buf), use_awaitable);
        co_await asio::async_write(target, asio::buffer(buf.data(), n), use_awaitable);
      }
    } catch (const std::exception&) {
    }
    closeBoth();
  };
  auto toWs = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(32768);
    try {
      for (;;) {
        std::size_t n = co_await target.async_read_some(asio::buffer(buf), use_awaitable);
        co_await ws.async_write(asio::buffer(buf.data(), n), use_awaitable);
      }
    } catch (const std::exception&) {
    }
    closeBoth();
  };
  co_await (fromWs() && toWs());
}

// The server end of the multiplexer for one stream at a time.
template <class Ws>
asio::awaitable<void> muxServe(GostServer::Impl* impl, Ws& ws, tcp::socket& target, GostServer::Upgrade up) {
  // Bytes received but not yet consumed. A WebSocket read may end inside a frame or bring several,
  // so frames are cut from here and not from single reads.
  std::vector<unsigned char> in;
  std::vector<unsigned char> chunk(65536);
  // Reads until at least n bytes are buffered; false means the connection ended first.
  auto need = [&](std::size_t n) -> asio::awaitable<bool> {
    while (in.size() < n) {
      error_code ec;
      std::size_t got = co_await ws.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      in.insert(in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    co_return true;
  };
  auto closeAll = [&] {
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
    target.close(ec);
  };
  std::uint32_t sid = 0;
  auto toWs = [&](std::uint32_t id) -> asio::awaitable<void> {
    // Reading at most kMaxPayload bytes lets each read fit in one frame.
    std::vector<char> buf(mux::kMaxPayload);
    try {
      for (;;) {
        std::size_t n = co_await target.async_read_some(asio::buffer(buf), use_awaitable);
        std::string f = mux::frame(mux::Cmd::Psh, id, std::string_view(buf.data(), n));
        co_await ws.async_write(asio::buffer(f), use_awaitable);
      }
    } catch (const std::exception&) {
    }
    // The target's end is reported with a Fin. It has its own try because the WebSocket may be
    // what failed. Nothing is closed here, so the client can still send; fromWs closes both once
    // the client is gone.
    try {
      std::string fin = mux::frame(mux::Cmd::Fin, id);
      co_await ws.async_write(asio::buffer(fin), use_awaitable);
    } catch (const std::exception&) {
    }
  };
  // One frame: header and, for data, its payload.
  auto next = [&](mux::Header& h, std::string& payload) -> asio::awaitable<bool> {
    if (!co_await need(mux::kHeaderSize)) co_return false;
    h = mux::decode(in.data());
    // Only data frames are taken to carry a payload; the length field of the others is ignored.
    std::size_t len = h.cmd == static_cast<std::uint8_t>(mux::Cmd::Psh) ? h.length : 0;
    if (!co_await need(mux::kHeaderSize + len)) co_return false;
    // Computed after both waits, since need may grow the buffer and invalidate iterators.
    auto end = in.begin() + static_cast<std::ptrdiff_t>(mux::kHeaderSize + len);
    payload.assign(in.begin() + mux::kHeaderSize, end);
    in.erase(in.begin(), end);
    co_return true;
  };
  auto fromWs = [&]() -> asio::awaitable<void> {
    try {
      mux::Header h;
      std::string payload;
      while (co_await next(h, payload)) {
        // Frames for other streams, and commands other than Psh and Fin, are read and dropped.
        if (h.cmd == static_cast<std::uint8_t>(mux::Cmd::Psh) && h.streamId == sid) {
          // In this mode each data frame is answered with a fixed header, and its payload never
          // reaches the target.
          if (impl->settings.malformed) {
            auto bad = mux::encode({9, 2, 0, sid});
            co_await ws.async_write(asio::buffer(bad), use_awaitable);
            continue;
          }
          co_await asio::async_write(target, asio::buffer(payload), use_awaitable);
        } else if (h.cmd == static_cast<std::uint8_t>(mux::Cmd::Fin) && h.streamId == sid) {
          error_code ec;
          // The client's Fin closes only the sending side towards the target, whose remaining
          // output can still travel back. With EchoTarget this ends its loop, and toWs then sends
          // a Fin in return.
          target.shutdown(tcp::socket::shutdown_send, ec);
        }
      }
    } catch (const std::exception&) {
    }
    closeAll();
  };
  // The client opens its stream first.
  mux::Header h;
  std::string payload;
  // Any other first frame, or none, closes the connection without a record.
  if (!co_await next(h, payload) || h.cmd != static_cast<std::uint8_t>(mux::Cmd::Syn)) {
    closeAll();
    co_return;
  }
  // Set before the two directions start, because fromWs compares incoming frames with it. The
  // record is also made here, so with mux on, upgrades() lists only connections that opened a
  // stream.
  sid = h.streamId;
  up.streamId = sid;
  impl->record(up);
  co_await (fromWs() && toWs(sid));
}

// Reads the upgrade request itself, below the WebSocket layer, so that its path and headers can be
// recorded, and then passes it to async_accept. The target is dialled after the upgrade; if that
// fails, the exception ends the connection and nothing is recorded.
template <class Ws>
asio::awaitable<void> serveWs(GostServer::Impl* impl, Ws& ws, GostServer::Upgrade up) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(ws.next_layer(), buf, req, use_awaitable);
  up.target = std::string(req.target());
  // A header sent twice keeps its last value.
  for (const auto& f : req) up.headers[std::string(f.name_string())] = std::string(f.value());
  co_await ws.async_accept(req, use_awaitable);
  ws.binary(true);
  tcp::socket target(ws.get_executor());
  co_await target.async_connect(loopback(impl->settings.targetPort), use_awaitable);
  target.set_option(tcp::no_delay(true));
  if (impl->settings.mux) {
    co_await muxServe(impl, ws, target, up);
  } else {
    impl->record(up);
    co_await plainServe(ws, target);
  }
}

// Handles one connection, with or without TLS, gathering its record step by step: ALPN and SNI
// from the handshake, then path and headers in serveWs, and the stream id in muxServe.
asio::awaitable<void> gostServe(GostServer::Impl* impl, tcp::socket s) {
  GostServer::Upgrade up;
  try {
    if (!impl->settings.tls) {
      websocket::stream<tcp::socket> ws(std::move(s));
      co_await serveWs(impl, ws, up);
      co_return;
    }
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(s), *impl->tls);
    SSL* ssl = ws.next_layer().native_handle();
    // Must come before the handshake, during which selectAlpn writes through this pointer. The
    // record is declared outside the try, so it outlives the stream that refers to it.
    SSL_set_ex_data(ssl, upgradeIndex(), &up);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
    // Null when the client sent no server name; sni then keeps its initial value.
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) up.sni = name;
    co_await serveWs(impl, ws, up);
  } catch (const std::exception&) {
  }
}

}  // namespace

// The TLS context is complete before the accept loop is queued, as handlers use it without a lock.
GostServer::GostServer(Settings s) : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(s);
  if (impl_->settings.tls) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->settings.cert.certPem));
    impl_->tls->use_private_key(asio::buffer(impl_->settings.cert.keyPem), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(impl_->tls->native_handle(), selectAlpn, nullptr);
  }
  listenOn(impl_->acc, 0);
  Impl* impl = impl_.get();
  asio::co_spawn(impl_->io, acceptEach(impl_->acc, [impl](tcp::socket s) { return gostServe(impl, std::move(s)); }),
                 asio::detached);
  impl_->start();
}
GostServer::~GostServer() { impl_->stop(); }
int GostServer::port() const { return impl_->acc.local_endpoint().port(); }

// Returns a copy taken under the lock, so later connections don't change what the test holds.
std::vector<GostServer::Upgrade> GostServer::upgrades() const { return *impl_->upgrades.lock(); }

}  // namespace corvane::gost::testing
