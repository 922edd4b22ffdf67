// The main of every test program: what the programs do at start, then the
// tests.
#include <gmock/gmock.h>

#include "platform/process.h"

int main(int argc, char** argv) {
  corvane::platform::ignoreBrokenPipe();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
