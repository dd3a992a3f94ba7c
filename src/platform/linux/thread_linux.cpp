#include <pthread.h>
#include <sched.h>

#include "platform/thread.h"

namespace brivo::platform {

void markStreamReaderThread() {
  const sched_param param{};  // priority 0, the only one the batch policy takes
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace brivo::platform
