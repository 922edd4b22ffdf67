/*
 * Listens on one loopback port per outbound and carries each accepted connection to that
 * outbound's server through the session's local SOCKS port. The hub owns the network threads and
 * the sessions; Session::add opens a listener, acceptLoop gives each client a strand, and serve
 * dials and runs one copy loop per direction. Closing passes down the same chain, from hub to
 * session to relay to connection. Sockets are closed on their own strands, while the lists of
 * sessions, relays and connections are guarded by locks. A sweep driven by the hub's clock drops
 * sessions whose port no longer answers.
 */
#include "gost/session.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <future>
#include <set>
#include <thread>

#include "common/hex.h"
#include "common/ip.h"
#include "gost/dial.h"
#include "gost/options.h"
#include "platform/crypto.h"

namespace corvane::gost {

using boost::system::error_code;

// Shared by the hub, its sessions and the network threads, so the io_context lives until the last
// of them lets go. The work guard keeps run() from returning while nothing is pending.
struct Net {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::atomic<bool> stopped{false};  // threads joined: run closes inline
};

namespace {

constexpr std::size_t kCopyBuffer = 32768;

// Runs fn on the strand and waits for it, so that a close is complete when
// it returns. Inline once the network threads are gone; not waited for on
// a network thread, which must never block.
template <class Strand, class Fn>
void runOn(Net& net, const Strand& strand, Fn fn) {
  // With no thread left to run the io_context, a posted fn would never run and the wait below
  // would never end.
  if (net.stopped.load()) {
    fn();
    return;
  }
  if (net.io.get_executor().running_in_this_thread()) {
    asio::post(strand, std::move(fn));
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  // Capturing by reference is sound only because this frame waits until fn has run.
  asio::post(strand, [&fn, &done] {
    fn();
    done.set_value();
  });
  fut.wait();
}

// A free local port: listen on port 0, read it, let it go.
common::Result<int> freePort(asio::io_context& io) {
  error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v4(), ec);
  // Each step runs only while ec is clear, so the message reported is that of the first failure.
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::fail("gost: listen: " + ec.message());
  int port = a.local_endpoint(ec).port();
  if (ec) return common::fail("gost: listen: " + ec.message());
  return port;
}

// One dial to 127.0.0.1:port with a time limit of its own.
bool probe(int port, std::chrono::milliseconds timeout) {
  // A private io_context lets the calling thread do all the work. If the time runs out first, ok
  // stays false and the pending handler is discarded without being called.
  asio::io_context io;
  tcp::socket s(io);
  bool ok = false;
  s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)),
                  [&](const error_code& ec) { ok = !ec; });
  io.run_for(timeout);
  return ok;
}

}  // namespace

// --- one relayed client connection ----------------------------------------

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(tcp::socket s, std::weak_ptr<OutboundRelay> owner)
      : client(std::move(s)), owner(std::move(owner)), upBuf(kCopyBuffer), downBuf(kCopyBuffer) {}

  // On the connection's strand.
  void shutdown() {
    // Runs more than once for a connection: either copy loop, serve and the relay's close() can
    // all call it. The flag is set even when there is no upstream yet, so that a dial still under
    // way finds it. Closing both ends also wakes the other copy loop, whose pending operation then
    // fails.
    closed = true;
    error_code ec;
    client.close(ec);
    if (up) up->close();
  }

  tcp::socket client;
  std::weak_ptr<OutboundRelay> owner;
  std::shared_ptr<Upstream> up;
  bool closed = false;
  std::vector<char> upBuf;
  std::vector<char> downBuf;
};

// --- the relay of one plugin outbound ---------------------------------------

class OutboundRelay : public std::enable_shared_from_this<OutboundRelay> {
 public:
  OutboundRelay(Net* net, tcp::acceptor acceptor, DialSettings dial, std::optional<common::Error> setupError)
      : net(net), acceptor(std::move(acceptor)), dial(std::move(dial)), setupError(std::move(setupError)) {}

  // Listener first, so the accept task ends on its own; then every
  // connection still open.
  void close() {
    // Keeps the relay alive for the posted handler, which is not waited for when this is called on
    // a network thread.
    auto self = shared_from_this();
    runOn(*net, acceptor.get_executor(), [self] {
      error_code ec;
      self->acceptor.close(ec);
    });
    std::set<std::shared_ptr<ClientConn>> open;
    {
      // Setting done and taking the set happen under one lock, the same one acceptLoop holds for
      // its check and insert. A connection accepted at that moment is therefore either in the
      // taken set or sees done and is closed there.
      auto st = state.lock();
      st->done = true;
      open.swap(st->conns);
    }
    for (const auto& c : open) asio::post(c->client.get_executor(), [c] { c->shutdown(); });
  }

  // After close() has emptied the set, the erase finds nothing and does no harm.
  void forget(const std::shared_ptr<ClientConn>& c) { state.lock()->conns.erase(c); }

  // Not owned: the tasks that hold the relay live inside the network's
  // io_context, which the session keeps alive.
  Net* net;
  tcp::acceptor acceptor;  // driven on its own strand
  const DialSettings dial;
  const std::optional<common::Error> setupError;  // the target or TLS could not be set up
  struct State {
    std::set<std::shared_ptr<ClientConn>> conns;
    bool done = false;
  };
  common::Locked<State> state;
};

namespace {

asio::awaitable<void> copyToServer(std::shared_ptr<ClientConn> c) {
  try {
    for (;;) {
      // End of data arrives as an exception here, so this loop has no test for zero. The write is
      // awaited before the next read because both use the same buffer, which also holds the client
      // back to the server's pace.
      std::size_t n = co_await c->client.async_read_some(asio::buffer(c->upBuf), asio::use_awaitable);
      co_await c->up->write(asio::buffer(c->upBuf.data(), n));
    }
  } catch (const std::exception&) {
    // End of data or a failure: either way this direction is over.
  }
  c->shutdown();
}

asio::awaitable<void> copyToClient(std::shared_ptr<ClientConn> c) {
  try {
    for (;;) {
      std::size_t n = co_await c->up->readSome(asio::buffer(c->downBuf));
      // Unlike the client socket, the upstream reports its end as a count of zero.
      if (n == 0) break;
      co_await asio::async_write(c->client, asio::buffer(c->downBuf.data(), n), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
  // The end of either direction closes the whole connection; there is no half-closed state.
  c->shutdown();
}

asio::awaitable<void> serve(std::shared_ptr<ClientConn> c) {
  std::optional<DialSettings> settings;
  // Copies the settings and releases the relay at once, so a long connection does not keep it
  // alive. With a setup error no settings are taken, and the connection goes straight to shutdown.
  if (auto r = c->owner.lock(); r && !r->setupError) settings = r->dial;
  std::shared_ptr<Upstream> up;
  if (settings) {
    try {
      // Whoever closes the connection meanwhile closes the upstream being
      // dialled too.
      std::function<void(std::shared_ptr<Upstream>)> started = [c](std::shared_ptr<Upstream> u) {
        c->up = u;
        if (c->closed) u->close();
      };
      up = co_await gost::dial(*settings, std::move(started));
    } catch (const std::exception&) {
      // The server cannot be reached: the client connection just closes.
    }
  }
  // The connection may have been closed while the dial was suspended, so the flag is checked
  // again.
  if (up && !c->closed) {
    c->up = up;
    using namespace asio::experimental::awaitable_operators;
    // Waits for both loops, so neither still uses the buffers or sockets when the connection is
    // forgotten.
    co_await (copyToServer(c) && copyToClient(c));
  }
  c->shutdown();
  if (auto r = c->owner.lock()) r->forget(c);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<OutboundRelay> r) {
  for (;;) {
    error_code ec;
    // One strand per connection keeps its own handlers from overlapping while different
    // connections run in parallel.
    auto strand = asio::make_strand(r->net->io);  // named: see the note in socks5.cpp
    tcp::socket s = co_await r->acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the listener was closed
    s.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<ClientConn>(std::move(s), r);
    {
      auto st = r->state.lock();
      if (st->done) {
        c->client.close(ec);
        co_return;
      }
      st->conns.insert(c);
    }
    // Started only after the insert, so that serve's final forget() finds the entry.
    asio::co_spawn(c->client.get_executor(), serve(c), asio::detached);
  }
}

}  // namespace

// --- session -----------------------------------------------------------------

Session::Session(std::shared_ptr<Net> net, const HubSettings& s, int viaPort, std::string password,
                 common::SteadyTime created)
    : net_(std::move(net)),
      dialTimeout_(s.dialTimeout),
      trustPem_(s.trustPem),
      viaPort_(viaPort),
      password_(std::move(password)),
      created_(created) {}

Session::~Session() = default;

common::Result<Listener> Session::add(std::string_view server, const common::json& options) {
  DialSettings d;
  d.via = "127.0.0.1:" + std::to_string(viaPort_);
  d.password = password_;
  d.opts = optionsFrom(options);
  d.timeout = dialTimeout_;
  std::optional<common::Error> setupError;
  // A target that cannot be dialled does not fail the configuration: its
  // connections fail one by one, as the core reports for any dead server.
  if (auto hp = common::splitHostPort(server); hp && !hp->host.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // The end check refuses trailing characters: "443x" parses as 443 but stops at the "x".
    // "70000" fits an unsigned and is refused by the range check.
    if (ec == std::errc() && end == hp->port.data() + hp->port.size() && port <= 65535) {
      d.targetHost = hp->host;
      d.targetPort = static_cast<std::uint16_t>(port);
    } else {
      setupError = common::Error("gost: bad server port");
    }
  } else {
    setupError = common::Error("gost: bad server address");
  }
  if (d.opts.TLS && !setupError) {
    auto tls = makeTlsClient({d.opts.Insecure, trustPem_});
    if (tls)
      d.tls = *tls;
    else
      setupError = tls.error();
  }

  tcp::acceptor acceptor(asio::make_strand(net_->io));
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  int port = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec) return common::fail("gost: listen: " + ec.message());

  std::shared_ptr<OutboundRelay> relay;
  Listener out;
  {
    // The closed check, the numbering and the push share one lock. Two calls at once get different
    // users, and a concurrent close() either takes this relay with the others or makes the call
    // fail here.
    auto st = state_.lock();
    if (st->closed) {
      acceptor.close(ec);
      return common::fail("gost: session closed");
    }
    out.user = "gost" + std::to_string(st->relays.size());
    out.port = port;
    d.user = out.user;
    relay = std::make_shared<OutboundRelay>(net_.get(), std::move(acceptor), std::move(d), std::move(setupError));
    st->relays.push_back(relay);
  }
  asio::co_spawn(relay->acceptor.get_executor(), acceptLoop(relay), asio::detached);
  return out;
}

void Session::close() {
  // The list is taken under the lock but closed outside it, because closing a relay can wait for a
  // network thread. A second call finds an empty list.
  std::vector<std::shared_ptr<OutboundRelay>> relays;
  {
    auto st = state_.lock();
    st->closed = true;
    relays.swap(st->relays);
  }
  for (const auto& r : relays) r->close();
}

bool Session::closed() const { return state_.lock()->closed; }

// --- hub ---------------------------------------------------------------------

std::shared_ptr<Hub> Hub::make(HubSettings s) { return std::shared_ptr<Hub>(new Hub(std::move(s))); }

Hub::Hub(HubSettings s)
    : settings_(std::move(s)),
      clock_(settings_.clock ? settings_.clock : &common::systemClock()),
      net_(std::make_shared<Net>()) {
  // A setting of zero or less still gives one thread, without which nothing would run.
  int n = std::max(1, settings_.threads);
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([net = net_](std::stop_token st) {
      // A stop request on any one thread stops the io_context they all share.
      std::stop_callback stop(st, [&net] { net->io.stop(); });
      net->io.run();
    });
  }
}

Hub::~Hub() {
  std::vector<std::shared_ptr<Session>> sessions;
  std::unique_ptr<common::Timer> janitor;
  {
    auto st = state_.lock();
    // The order matters. Stopping is set first so that a running sweep cannot arm another timer;
    // sessions close while the threads still run, because runOn waits for them; only after the
    // join is stopped set, so that a session outliving the hub closes inline.
    st->stopping = true;
    sessions.swap(st->sessions);
    janitor.swap(st->janitor);
  }
  janitor.reset();
  for (const auto& s : sessions) s->close();
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
  net_->stopped = true;
}

common::Result<std::shared_ptr<Session>> Hub::newSession() {
  auto port = freePort(net_->io);
  if (!port) return common::fail(port.error());
  auto random = platform::crypto::randomBytes(16);
  if (!random) return common::fail(random.error());
  auto s = std::make_shared<Session>(net_, settings_, *port, common::hexLower(*random), clock_->steadyNow());
  auto st = state_.lock();
  st->sessions.push_back(s);
  // The timer starts with the first session; a hub that never had one runs no sweeps.
  if (!st->janitorStarted) {
    st->janitorStarted = true;
    scheduleSweepLocked(*st);
  }
  return s;
}

std::size_t Hub::liveSessions() const { return state_.lock()->sessions.size(); }

void Hub::scheduleSweepLocked(State& st) {
  if (st.stopping) return;
  // The weak pointer keeps the timer from holding the hub alive. The next run is armed only after
  // sweep returns, so slow probes delay the following sweep instead of overlapping it.
  st.janitor = clock_->afterFunc(settings_.sweepEvery, [weak = weak_from_this()] {
    auto hub = weak.lock();
    if (!hub) return;
    hub->sweep();
    auto st = hub->state_.lock();
    hub->scheduleSweepLocked(*st);
  });
}

void Hub::sweep() {
  // Works on a copy, since each probe can block for the whole probe timeout and the lock must not
  // be held that long.
  const std::vector<std::shared_ptr<Session>> list = state_.lock()->sessions;
  auto now = clock_->steadyNow();
  std::vector<std::shared_ptr<Session>> gone;
  for (const auto& s : list) {
    if (s->closed()) {  // closed by its builder after a failure
      gone.push_back(s);
      continue;
    }
    if (now - s->created_ < settings_.grace) continue;
    if (probe(s->viaPort_, settings_.probeTimeout)) {
      // Misses have to be consecutive: with a limit of 2, a miss, an answer and a miss leave the
      // count at 1.
      s->misses_ = 0;
    } else if (++s->misses_ >= settings_.maxMisses) {
      s->close();
      gone.push_back(s);
    }
  }
  if (gone.empty()) return;
  // Removes by identity from the live list instead of writing the copy back, so sessions added
  // during the probes are kept. The temporary lock lasts until the whole statement ends.
  std::erase_if(state_.lock()->sessions, [&](const std::shared_ptr<Session>& s) {
    return std::find(gone.begin(), gone.end(), s) != gone.end();
  });
}

std::shared_ptr<Hub> processHub() {
  // Created on the first call, even when several threads race for it, and held until the program
  // exits.
  static std::shared_ptr<Hub> hub = Hub::make();
  return hub;
}

}  // namespace corvane::gost
