#pragma once
// The service's pipe on Linux: the Unix socket of the service-manager
// stand-in, open to every local user (as the pipe's name is on Windows),
// with the access list applied by the listener itself: a connection of a
// user who is not admitted is closed before anything is read from it.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/linux/unix_socket.h"
#include "service/listener.h"

namespace corvane::service {

// Admitted: root and the service's own user (the Administrators group and
// LocalSystem of the Windows list), and every user in sids.
bool admitted(uid_t uid, uid_t serviceUid, const std::set<std::string>& sids);

class UnixPipeListener final : public Listener {
 public:
  [[nodiscard]] static common::Result<std::unique_ptr<UnixPipeListener>> listen(const std::filesystem::path& path,
                                                                                const std::vector<std::string>& sids);
  common::Result<std::unique_ptr<Conn>> accept() override;
  void close() override { listener_->close(); }

 private:
  UnixPipeListener(std::unique_ptr<UnixListener> l, std::set<std::string> sids)
      : listener_(std::move(l)), sids_(std::move(sids)) {}
  std::unique_ptr<UnixListener> listener_;
  std::set<std::string> sids_;
};

}  // namespace corvane::service
