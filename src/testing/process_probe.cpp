#include "testing/process_probe.h"

#include <cstdio>
#include <string>
#include <thread>

namespace corvane::testing {

bool processGone(int pid) {
  // stdio, not a stream: a process that ends between the open and the read
  // makes the read fail (ESRCH), which a stream buffer reports by throwing.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "rb");
  if (!f) return true;
  std::string stat(4096, '\0');
  stat.resize(std::fread(stat.data(), 1, stat.size(), f));
  std::fclose(f);
  if (stat.empty()) return true;
  // The state follows the command name in parentheses, which may hold any
  // character.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool waitProcessGone(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::testing
