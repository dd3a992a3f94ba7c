#pragma once
// Text compared as a person reads it: canonical composition (NFC) and full
// Unicode case folding, so "!ПРИВЕТ" and "!привет", "!ΣΟΦΙΑ" and "!σοφια",
// "!Œuvre" and "!œuvre", or an "é" typed as "e" + combining accent give the
// same text. ICU on Linux; on Windows the system's own normalisation and
// linguistic lower-casing (Debian has no ICU for mingw).
#include <string>
#include <string_view>

namespace brivo::platform {

// The folded form of UTF-8 text (invalid sequences become U+FFFD). Two
// texts match, case aside, when their folded forms are equal.
std::string foldText(std::string_view utf8);

}  // namespace brivo::platform
