#pragma once
// Starting a program that outlives the starter: a grandchild in a session of
// its own, so it leaves no zombie behind. Used by the service-manager
// stand-in to start the service, and by the session stand-in to start the
// desktop program at log-on.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace corvane::service {

struct DetachedCommand {
  std::string program{};
  std::vector<std::string> args{};
  // NAME=value entries that replace inherited ones of the same name.
  std::vector<std::string> extraEnv{};
  // Standard output and error (appended); empty means /dev/null.
  std::filesystem::path output{};
  std::filesystem::path dir = "/";
  // The user and group to run as; only root can choose another.
  std::optional<uid_t> uid{};
  std::optional<gid_t> gid{};
};

// Returns once the program has been executed, or with why it could not be.
[[nodiscard]] common::Status spawnDetached(const DetachedCommand& cmd);

}  // namespace corvane::service
