#pragma once
// A plain TCP connection to host:port, within the context's deadline and
// ended at once by its cancellation; closed again right away.

#include <string_view>

#include "common/error.h"
#include "core/context.h"

namespace corvane::testrun {

[[nodiscard]] common::Status DialTCP(const core::Context& ctx, std::string_view hostport);

}  // namespace corvane::testrun
