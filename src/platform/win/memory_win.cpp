// Windows: the C runtime allocates from the process heap; HeapCompact joins
// its free blocks and gives large ones back to the system.
#include <windows.h>

#include "platform/memory.h"

namespace corvane::platform {

void ReleaseFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace corvane::platform
