#pragma once
// Windows-only: the SID string of a token's user, for both programs (the
// desktop program for its own user, the service for a pipe client's).

#include <windows.h>

#include <string>

#include "common/error.h"

namespace corvane::service {

// The token's user in the standard string form ("S-1-5-21-...").
[[nodiscard]] common::Result<std::string> tokenSID(HANDLE token);
// The user SID of a process, opened with the limited query right.
[[nodiscard]] common::Result<std::string> processSID(DWORD pid);

}  // namespace corvane::service
