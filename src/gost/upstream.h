#pragma once
// The byte stream a relayed connection is carried on towards the server,
// and the Asio names the relay uses. An upstream belongs to one client
// connection and is driven from that connection's strand only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace corvane::gost {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Upstream {
 public:
  virtual ~Upstream() = default;
  // At least one byte, or 0 when the server ended the stream. Failures
  // throw boost::system::system_error.
  virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf) = 0;
  // All of buf.
  virtual asio::awaitable<void> write(asio::const_buffer buf) = 0;
  // Ends the stream at once; pending reads and writes fail.
  virtual void close() = 0;
};

}  // namespace corvane::gost
