/*
 * Asks the C runtime to return unused heap memory to Windows.
 */
#include <malloc.h>

#include "platform/memory.h"

namespace brivo::platform {

void releaseFreedMemory() { (void)_heapmin(); }

}  // namespace brivo::platform
