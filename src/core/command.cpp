/*
 * Runs an external command under the tighter of the given limit and the caller's deadline; an
 * already ended context starts no process.
 */
#include "core/command.h"

namespace corvane::core {

platform::CommandOutput RunCommand(const Context& ctx, const std::filesystem::path& exe, std::vector<std::string> args,
                                   common::Duration limit, bool withStderr) {
  platform::Cmd cmd;
  cmd.path = exe;
  cmd.args = std::move(args);
  cmd.stderrToOutput = withStderr;
  platform::PrepareCmd(cmd);
  const Context bounded = ctx.withTimeout(limit);
  if (auto ended = bounded.err(); !ended) return {std::string(), std::move(ended)};
  // The platform call takes a remaining duration, not a deadline.
  auto left = bounded.deadline - std::chrono::steady_clock::now();
  return platform::RunCommand(cmd, left, bounded.stop);
}

}  // namespace corvane::core
