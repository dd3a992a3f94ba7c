#pragma once
// Names under which uploaded alert sounds and images are stored.
#include <optional>
#include <string>
#include <string_view>

namespace brivo::bot {

// Longest stored name, in bytes.
inline constexpr size_t kMaxUploadName = 120;

// The base name of an uploaded file name (any folder part dropped, with "/"
// or "\" separators), kept to letters (ASCII and Latin accented ones),
// digits, spaces, ".", "_" and "-": any other character becomes "_". Nothing
// when no usable name remains: empty, starting with a dot, a Windows device
// name (CON, NUL, COM1...), or too long.
std::optional<std::string> safeUploadName(std::string_view uploaded);

// The extension from the last "." on, lower-cased ("" when none).
std::string lowerExtension(std::string_view name);

}  // namespace brivo::bot
