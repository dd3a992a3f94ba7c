#pragma once
// The program version; the build sets it from the project's version.
#ifndef BRIVO_VERSION
#error "BRIVO_VERSION is set by the build"
#endif

namespace brivo {

inline constexpr const char* kVersion = BRIVO_VERSION;

}  // namespace brivo
