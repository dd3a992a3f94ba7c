#pragma once
// The program version, from the project's version (version.cpp). It lives in
// a file of its own so that the self-update's test programs, linked with
// their own definition, can carry another one.

namespace brivo {

extern const char* const kVersion;

}  // namespace brivo
