#include <cstdio>

#include "common/version.h"

int main() {
  std::printf("Corvane %.*s\n", static_cast<int>(corvane::kVersion.size()), corvane::kVersion.data());
  return 0;
}
