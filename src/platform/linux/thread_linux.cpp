#include <pthread.h>
#include <sched.h>

#include "platform/thread.h"

namespace brivo::platform {

void markStreamReaderThread() {
  sched_param param{};
  param.sched_priority = 0;
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace brivo::platform
