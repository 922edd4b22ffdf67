#pragma once
// The log-on sessions of the machine as the log-on start sees them: which
// sessions are active, the user logged on in one, whether that user's shell
// runs, and starting a program as that user. Windows: terminal-services
// sessions and user tokens (win/); Linux: a stand-in that reads its sessions
// from a file (linux/sessions_linux.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::service {

struct SessionInfo {
  std::uint32_t id = 0;
  bool active = false;
};

// The user logged on in a session; the token is released with the object.
class UserToken {
 public:
  virtual ~UserToken() = default;
  [[nodiscard]] virtual common::Result<std::string> sid() const = 0;
  // The locally unique id of the log-on; 0 when it cannot be read.
  virtual std::uint64_t logonID() const = 0;
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  [[nodiscard]] virtual common::Result<std::vector<SessionInfo>> sessions() = 0;
  // An error when nobody is logged on in the session.
  [[nodiscard]] virtual common::Result<std::unique_ptr<UserToken>> userToken(std::uint32_t session) = 0;
  // Whether the user's shell (explorer.exe) runs in the session; true when
  // that cannot be told.
  virtual bool explorerIn(std::uint32_t session) = 0;
  // Starts program as the token's user with args, in the user's own
  // environment, with the program's folder as its current folder; the
  // program is not watched. The program file must exist.
  [[nodiscard]] virtual common::Status startAs(const UserToken& token, const std::filesystem::path& program,
                                               std::string_view args) = 0;
};

std::shared_ptr<SessionProvider> defaultSessionProvider();

}  // namespace corvane::service
