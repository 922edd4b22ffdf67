#include "sys/recording_inet.h"

namespace corvane::sys {

// Linux has no system proxy of this kind; the stand-in records what the
// program would have set.
InetApi& systemInet() {
  static RecordingInet inet;
  return inet;
}

}  // namespace corvane::sys
