#pragma once
// The client end of the stream multiplexer the gost plugin speaks over a
// WebSocket (version 1): every frame is an 8-byte header -- version,
// command, payload length (16-bit little-endian), stream id (32-bit
// little-endian) -- and the payload. Keep-alive is off: no no-op frames
// are sent and an idle session is never timed out.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "gost/upstream.h"

namespace corvane::gost::mux {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxPayload = 32768;
// Client streams have odd ids; the first one opened is 3.
inline constexpr std::uint32_t kFirstStreamId = 3;

enum class Cmd : std::uint8_t { Syn = 0, Fin = 1, Psh = 2, Nop = 3 };

struct Header {
  std::uint8_t version = kVersion;
  std::uint8_t cmd = 0;
  std::uint16_t length = 0;
  std::uint32_t streamId = 0;
};

std::array<unsigned char, kHeaderSize> encode(const Header& h);
Header decode(const unsigned char* p);
// A whole frame: header and payload (at most kMaxPayload bytes).
std::string frame(Cmd cmd, std::uint32_t streamId, std::string_view payload = {});

// A session over conn with exactly one stream, opened by open(). Reading
// pulls frames from conn as the caller reads, so the session never holds
// more than one read buffer. A frame with another version or an unknown
// command ends the stream with an error; data for other streams is
// dropped. Closing sends the stream's close frame when no write is under
// way, then closes conn.
class Stream final : public Upstream, public std::enable_shared_from_this<Stream> {
 public:
  // ex is the strand that drives conn.
  Stream(asio::any_io_executor ex, std::shared_ptr<Upstream> conn);
  // Sends the open frame.
  asio::awaitable<void> open();
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf) override;
  asio::awaitable<void> write(asio::const_buffer buf) override;
  void close() override;

  std::uint32_t id() const { return id_; }

 private:
  asio::awaitable<bool> fill(std::size_t atLeast);
  asio::awaitable<void> send(const std::string& f);
  static asio::awaitable<void> finishAndClose(std::shared_ptr<Stream> self);

  asio::any_io_executor ex_;
  std::shared_ptr<Upstream> conn_;
  std::uint32_t id_ = kFirstStreamId;
  std::vector<unsigned char> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  std::size_t payloadLeft_ = 0;  // of the current data frame
  bool payloadOurs_ = false;
  bool peerClosed_ = false;
  bool closed_ = false;
  bool writing_ = false;
  std::string out_;
};

}  // namespace corvane::gost::mux
