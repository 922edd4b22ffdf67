#pragma once
// Looking at another process from a test (Linux: /proc).

#include <chrono>

namespace corvane::testing {

// Whether the process is gone, or a zombie nobody has reaped yet.
bool processGone(int pid);

// Polls processGone until it holds or limit passes; the limit only bounds a
// failing test.
bool waitProcessGone(int pid, std::chrono::milliseconds limit);

}  // namespace corvane::testing
