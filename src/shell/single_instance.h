#pragma once
// One running copy of the program per user. The first copy holds the lock
// and listens; a later copy hands its arguments and working folder to the
// first one and ends. Linux: a Unix socket in a folder of the user's own
// (the runtime folder, else a 0700 folder in /tmp), the peer's user checked
// on both ends. Windows: a named mutex and a copy-data message to the first
// copy's message window.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::shell {

using SecondInstanceFunc = std::function<void(std::vector<std::string> args, std::string cwd)>;

// Held by the first copy; releasing it stops listening.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// The hand-over itself: the arguments and working folder as one JSON line.
std::string encodeHandOver(const std::vector<std::string>& args, std::string_view cwd);
[[nodiscard]] common::Status decodeHandOver(std::string_view text, std::vector<std::string>& args, std::string& cwd);

// Either the lock (this is the first copy; onSecond is called on a thread
// of the lock's own for every later copy) or nullptr (the arguments were
// handed to the running copy, which has taken them). An error when neither
// could be done in time.
[[nodiscard]] common::Result<std::unique_ptr<InstanceLock>> acquireInstance(std::string_view id,
                                                                            const std::vector<std::string>& args,
                                                                            SecondInstanceFunc onSecond);

// The current working folder in UTF-8 ("" when unknown).
std::string currentFolder();

}  // namespace corvane::shell
