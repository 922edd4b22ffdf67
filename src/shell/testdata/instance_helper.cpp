// One copy of a program that keeps to one running copy, for the
// single-instance tests: instance_helper <id> [args...]. Prints "first"
// (then every hand-over it receives as "second <args...> | <cwd>", and
// ends at the end of its input), "handed" or "error: <text>".
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "shell/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  // Hand-overs are printed only after "first".
  std::mutex printed;
  std::unique_lock hold(printed);
  auto lock = corvane::shell::acquireInstance(argv[1], args, [&printed](std::vector<std::string> got, std::string cwd) {
    std::lock_guard wait(printed);
    std::string line = "second";
    for (const auto& a : got) line += " " + a;
    line += " | " + cwd + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  });
  if (!lock) {
    std::printf("error: %s\n", lock.error().message().c_str());
    return 2;
  }
  if (!*lock) {
    std::puts("handed");
    return 0;
  }
  std::puts("first");
  std::fflush(stdout);
  hold.unlock();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
