#include "gost/mux.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

namespace corvane::gost::mux {

namespace {

[[noreturn]] void protocolError(const char* what) {
  throw boost::system::system_error(make_error_code(boost::system::errc::protocol_error), what);
}

// Room for a whole largest frame plus the next header.
constexpr std::size_t kReadBuffer = 65536;
// How long the stream's close frame may take before the connection is cut.
constexpr auto kCloseWait = std::chrono::seconds(2);

}  // namespace

std::array<unsigned char, kHeaderSize> encode(const Header& h) {
  return {h.version,
          h.cmd,
          static_cast<unsigned char>(h.length & 0xff),
          static_cast<unsigned char>(h.length >> 8),
          static_cast<unsigned char>(h.streamId & 0xff),
          static_cast<unsigned char>((h.streamId >> 8) & 0xff),
          static_cast<unsigned char>((h.streamId >> 16) & 0xff),
          static_cast<unsigned char>(h.streamId >> 24)};
}

Header decode(const unsigned char* p) {
  Header h;
  h.version = p[0];
  h.cmd = p[1];
  h.length = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
  h.streamId = static_cast<std::uint32_t>(p[4]) | (static_cast<std::uint32_t>(p[5]) << 8) |
               (static_cast<std::uint32_t>(p[6]) << 16) | (static_cast<std::uint32_t>(p[7]) << 24);
  return h;
}

std::string frame(Cmd cmd, std::uint32_t streamId, std::string_view payload) {
  auto h = encode({kVersion, static_cast<std::uint8_t>(cmd), static_cast<std::uint16_t>(payload.size()), streamId});
  std::string out(reinterpret_cast<const char*>(h.data()), h.size());
  out.append(payload);
  return out;
}

Stream::Stream(asio::any_io_executor ex, std::shared_ptr<Upstream> conn)
    : ex_(std::move(ex)), conn_(std::move(conn)), in_(kReadBuffer) {}

asio::awaitable<void> Stream::open() {
  std::string f = frame(Cmd::Syn, id_);  // named: a temporary must not cross the co_await
  co_await send(f);
}

// One frame as one write; writing_ tells close() a write is under way.
asio::awaitable<void> Stream::send(const std::string& f) {
  writing_ = true;
  try {
    co_await conn_->write(asio::buffer(f));
  } catch (...) {
    writing_ = false;
    throw;
  }
  writing_ = false;
}

// Makes at least atLeast unread bytes available; false at the end of conn.
asio::awaitable<bool> Stream::fill(std::size_t atLeast) {
  if (inEnd_ - inBegin_ >= atLeast) co_return true;
  if (inBegin_ > 0) {
    std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  while (inEnd_ < atLeast) {
    std::size_t n = co_await conn_->readSome(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_));
    if (n == 0) co_return false;
    inEnd_ += n;
  }
  co_return true;
}

asio::awaitable<std::size_t> Stream::readSome(asio::mutable_buffer buf) {
  for (;;) {
    if (closed_ || buf.size() == 0) co_return 0;
    if (payloadLeft_ > 0) {
      if (!co_await fill(1)) protocolError("mux: connection ended inside a frame");
      std::size_t n = std::min({payloadLeft_, inEnd_ - inBegin_, payloadOurs_ ? buf.size() : payloadLeft_});
      if (payloadOurs_) std::memcpy(buf.data(), in_.data() + inBegin_, n);
      inBegin_ += n;
      payloadLeft_ -= n;
      if (payloadOurs_) co_return n;
      continue;
    }
    if (peerClosed_) co_return 0;
    if (!co_await fill(kHeaderSize)) {
      if (inEnd_ == inBegin_) co_return 0;  // the session ended between frames
      protocolError("mux: connection ended inside a frame header");
    }
    Header h = decode(in_.data() + inBegin_);
    inBegin_ += kHeaderSize;
    if (h.version != kVersion) protocolError("mux: bad protocol version");
    switch (static_cast<Cmd>(h.cmd)) {
      case Cmd::Psh:
        payloadLeft_ = h.length;
        payloadOurs_ = h.streamId == id_;
        break;
      case Cmd::Fin:
        if (h.streamId == id_) peerClosed_ = true;
        break;
      case Cmd::Syn:  // a stream opened by the server: nobody takes it
      case Cmd::Nop: break;
      default: protocolError("mux: unknown command");
    }
  }
}

asio::awaitable<void> Stream::write(asio::const_buffer buf) {
  const auto* p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted, "mux: stream closed");
    std::size_t n = std::min(left, kMaxPayload);
    std::string f = frame(Cmd::Psh, id_, std::string_view(p, n));
    co_await send(f);
    p += n;
    left -= n;
  }
}

asio::awaitable<void> Stream::finishAndClose(std::shared_ptr<Stream> self) {
  // A server that reads nothing must not keep the connection open.
  asio::steady_timer bound(self->ex_, kCloseWait);
  bound.async_wait([conn = self->conn_](const boost::system::error_code& ec) {
    if (!ec) conn->close();
  });
  try {
    self->out_ = frame(Cmd::Fin, self->id_);
    co_await self->conn_->write(asio::buffer(self->out_));
  } catch (const std::exception&) {
    // The connection goes away anyway; the close frame was a courtesy.
  }
  bound.cancel();
  self->conn_->close();
}

void Stream::close() {
  if (closed_) return;
  closed_ = true;
  if (writing_) {
    // Two writes at once are not allowed on the WebSocket: the server sees
    // the connection end instead of the close frame.
    conn_->close();
    return;
  }
  writing_ = true;
  asio::co_spawn(ex_, finishAndClose(shared_from_this()), asio::detached);
}

}  // namespace corvane::gost::mux
