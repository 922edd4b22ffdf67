#pragma once
// The log-on sessions of the Linux stand-in: a file "sessions.json" in the
// service-manager stand-in's root lists them, as a development machine has
// no Windows sessions to ask:
//   {"sessions": [{"id": 1, "active": true, "uid": 1000, "logonId": 7,
//                  "shell": true}]}
// A session without "uid" has nobody logged on; "shell" false means the
// user's shell has not started yet. The program is started as that user.

#include <filesystem>

#include "service/sessions.h"

namespace corvane::service {

inline constexpr std::string_view kSessionsFile = "sessions.json";

class StandinSessions final : public SessionProvider {
 public:
  explicit StandinSessions(std::filesystem::path root) : root_(std::move(root)) {}
  common::Result<std::vector<SessionInfo>> sessions() override;
  common::Result<std::unique_ptr<UserToken>> userToken(std::uint32_t session) override;
  bool explorerIn(std::uint32_t session) override;
  common::Status startAs(const UserToken& token, const std::filesystem::path& program, std::string_view args) override;

 private:
  std::filesystem::path root_;
};

}  // namespace corvane::service
