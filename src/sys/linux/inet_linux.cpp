#include "sys/recording_inet.h"

namespace corvane::sys {

// Linux has no system proxy of this kind; the stand-in records what the
// program would have set.
RecordingInet& standInInet() {
  static RecordingInet inet;
  return inet;
}

InetApi& systemInet() { return standInInet(); }

}  // namespace corvane::sys
