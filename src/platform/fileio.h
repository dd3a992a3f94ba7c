#pragma once
// File primitives the portable code builds on: durable writes, renames,
// permission bits and the local time. Implemented in linux/fileio_linux.cpp
// and windows/fileio_windows.cpp, both compiled into brivo_common. Error
// texts read "<operation> <shown path> : <cause>".
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brivo::platform {

// Creates or truncates `path`, writes `data`, gives it the permission bits
// `mode` and flushes it to the disk. On failure the file is removed. Errors
// name `shown` (the file the caller is writing for), not `path`.
// Windows: `mode` is ignored (the file inherits its folder's access rules).
Status writeFileDurably(const std::filesystem::path& path, std::string_view data, unsigned mode,
                        const std::filesystem::path& shown);

// Renames `from` to `to`, replacing `to` in one step when it exists.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the creations and renames done in `dir` durable (Linux: fsync of the
// folder; Windows: nothing, the rename is written through).
void syncFolder(const std::filesystem::path& dir);

// Gives `p` the permission bits `mode` (chmod): to narrow a private file, to
// make a program executable. Windows: nothing to do, always succeeds.
Status setFileMode(const std::filesystem::path& p, unsigned mode);

// Opens `p` for appending in binary mode, not inherited by the programs
// Brivo starts (Linux: close-on-exec; Windows: not inheritable). Null on failure.
std::FILE* openAppendFile(const std::filesystem::path& p);

// Broken-down local time of `t`, and the offset of local time from UTC in
// seconds (east positive).
struct LocalTime {
  std::tm tm{};
  long utcOffset = 0;
};
LocalTime localTime(std::time_t t);

// UTF-8 text <-> path. On Windows paths are UTF-16, and path(std::string)
// reads the bytes one by one (not as UTF-8) while path::string() writes
// UTF-8: text from settings, the command line or a message goes through
// these.
inline std::filesystem::path pathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string pathText(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace brivo::platform
