// Nothing else may go in this file: a program linked with its own kVersion
// (the self-update's test programs) must never need it.
#include "common/version.h"

#ifndef BRIVO_VERSION
#error "BRIVO_VERSION is set by the build"
#endif

namespace brivo {

const char* const kVersion = BRIVO_VERSION;

}  // namespace brivo
