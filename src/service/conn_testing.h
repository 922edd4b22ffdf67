#pragma once
// A connection for tests and fuzz harnesses that only feed a reader: each
// subclass says how bytes arrive; writes are accepted and dropped, deadlines
// and shutdown do nothing, and the peer is nobody.

#include <string>
#include <string_view>

#include "service/transport.h"

namespace corvane::service {

class ReadOnlyConn : public Conn {
 public:
  [[nodiscard]] common::Status write(std::string_view) override { return {}; }
  void setReadDeadline(common::SteadyTime) override {}
  void setWriteDeadline(common::SteadyTime) override {}
  void shutdown() override {}
  int peerPid() const override { return 0; }
  [[nodiscard]] common::Result<std::string> peerSid() const override { return std::string(); }
};

}  // namespace corvane::service
