#pragma once
// The status values as the relay keeps them: the process-wide ones, plus the
// filler clip the delay buffer loops while it is not live.
#include <atomic>

#include "common/status_values.h"
#include "relay/filler_clip.h"

namespace brivo::relay {

struct RelayStatus : StatusValues {
  std::atomic<FillerPtr> activeFiller;  // published by the filler service and the upload
};

}  // namespace brivo::relay
