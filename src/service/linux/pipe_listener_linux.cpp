#include "service/linux/pipe_listener_linux.h"

#include <unistd.h>

#include "service/linux/standin_manager.h"
#include "service/protocol.h"

namespace corvane::service {

// Uid 1000, say, passes only if the set holds the text sidOfUid makes for it; root and the
// service's uid pass even with an empty set.
bool admitted(uid_t uid, uid_t serviceUid, const std::set<std::string>& sids) {
  return uid == 0 || uid == serviceUid || sids.contains(sidOfUid(uid));
}

common::Result<std::unique_ptr<UnixPipeListener>> UnixPipeListener::listen(const std::filesystem::path& path,
                                                                           const std::vector<std::string>& sids) {
  auto l = UnixListener::listen(path);
  if (!l) return std::unexpected(std::move(l.error()));
  std::set<std::string> keep;
  for (const auto& sid : sids) {
    if (isSidString(sid)) keep.insert(sid);
  }
  return std::unique_ptr<UnixPipeListener>(new UnixPipeListener(std::move(*l), std::move(keep)));
}

common::Result<std::unique_ptr<Conn>> UnixPipeListener::accept() {
  for (;;) {
    auto conn = listener_->accept();
    if (!conn) {
      // A closed socket gets the listener's own code, so the caller can tell an ordered end from a
      // failed accept.
      if (conn.error().is(UnixListener::kClosedCode)) {
        return common::fail(conn.error().message(), std::string(kListenerClosedCode));
      }
      return std::unexpected(std::move(conn.error()));
    }
    // Closed unread, like a pipe whose access list refuses the user.
    if (!admitted((*conn)->peerUid(), ::geteuid(), sids_)) continue;
    return std::unique_ptr<Conn>(std::move(*conn));
  }
}

common::Result<std::unique_ptr<Listener>> listenPipe(const std::vector<std::string>& sids) {
  auto l = UnixPipeListener::listen(standinPipePath(standinRoot(), kServiceName), sids);
  if (!l) return std::unexpected(std::move(l.error()));
  return std::unique_ptr<Listener>(std::move(*l));
}

}  // namespace corvane::service
