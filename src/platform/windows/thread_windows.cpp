#include "platform/thread.h"

namespace brivo::platform {

// Windows has no such policy: its scheduler is left as it is.
void markStreamReaderThread() {}

}  // namespace brivo::platform
