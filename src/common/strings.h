#pragma once
// Small text helpers shared by several subsystems.
#include <string>
#include <string_view>
#include <vector>

namespace brivo {

// `s` without the characters of `chars` at either end; by default ASCII
// white space (space, tab, CR, LF, vertical tab, form feed).
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";
std::string_view trimSpace(std::string_view s, std::string_view chars = kAsciiSpace);
std::string toLower(std::string_view s);
std::vector<std::string> splitString(std::string_view s, char sep);
bool startsWith(std::string_view s, std::string_view prefix);
std::string base64Encode(std::string_view data);
// Standard alphabet with padding; false on malformed input.
bool base64Decode(std::string_view in, std::string& out);

// ASCII case-insensitive equality ("CT" == "ct").
bool equalsFold(std::string_view a, std::string_view b);

}  // namespace brivo
