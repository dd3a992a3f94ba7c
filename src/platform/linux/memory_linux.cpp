/*
 * Trims glibc's heap, leaving no spare padding at its top.
 */
#include <malloc.h>

#include "platform/memory.h"

namespace brivo::platform {

void releaseFreedMemory() { (void)malloc_trim(0); }

}  // namespace brivo::platform
