#pragma once
// Files served from a folder: content type by extension, single byte ranges
// (206, 416 when unsatisfiable), no directory listing, and nothing outside
// the folder (".." segments, backslashes, colons, NUL, or a symbolic link
// inside the folder that points out of it). The caller sets any cache header.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "web/message.h"

namespace brivo::web {

// Content type of a file name by its extension (case ignored);
// "application/octet-stream" when unknown.
std::string contentType(std::string_view fileName);

// A decoded URL path made relative and clean ("/a/./b" gives "a/b"); nullopt
// when it climbs above the root or a segment holds a backslash, a colon or a
// NUL.
std::optional<std::string> cleanUrlPath(std::string_view path);

// `folder` joined with the clean form of the decoded URL path; nullopt when
// cleanUrlPath refuses it.
std::optional<std::filesystem::path> pathInFolder(const std::filesystem::path& folder,
                                                  std::string_view urlPath);

// Serves `file` (a folder serves its index.html) when it exists and its real
// location, links followed, is inside `root`; 404 otherwise. Honours one
// "Range: bytes=..." range (206 with Content-Range, 416 when unsatisfiable);
// several ranges get the whole file.
void serveFile(const Request& req, Response& res, const std::filesystem::path& file,
               const std::filesystem::path& root);

}  // namespace brivo::web
