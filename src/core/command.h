#pragma once
// The core's short commands (`version`, `rule-set compile`, `rule-set
// match`): run hidden and in a new process group, bounded by a time limit
// and the caller's context, with their output collected.

#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "core/context.h"
#include "platform/process.h"

namespace corvane::core {

// Runs exe with args to its end within limit (and the context's deadline
// and stop token). Standard error joins the output when withStderr is set.
// The status says why the command failed: its start error, its exit status,
// or the context error when it was killed for the limit or the stop.
platform::CommandOutput RunCommand(const Context& ctx, const std::filesystem::path& exe, std::vector<std::string> args,
                                   common::Duration limit, bool withStderr = true);

}  // namespace corvane::core
