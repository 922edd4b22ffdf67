// Linux: glibc returns free pages anywhere in its heaps with malloc_trim.
#include <malloc.h>

#include "platform/memory.h"

namespace corvane::platform {

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace corvane::platform
