// The identity of the self-update's test programs (Windows build only): a
// version of their own and a test release key made by the build, linked in
// place of the program's (common/version.cpp, update/release_key.cpp), so
// that a test can sign an update they accept. The shipped brivo.exe never
// contains this file.
#include <array>
#include <cstdint>
#include <span>

#include "common/version.h"
#include "update/updater.h"

#ifndef BRIVO_TEST_VERSION
#error "BRIVO_TEST_VERSION is set by the build"
#endif

namespace brivo {

const char* const kVersion = BRIVO_TEST_VERSION;

}  // namespace brivo

namespace brivo::update {

namespace {
constexpr std::array<std::uint8_t, 65> kTestKey = {
#include "test_release_key.inc"
};
}  // namespace

std::span<const std::uint8_t> releaseKey() { return kTestKey; }

}  // namespace brivo::update
