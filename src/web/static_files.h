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

// The policy every answer carries that serves a file a user uploaded or the
// program downloaded: opened directly, a document among them (an SVG, an
// HTML file under a picture's name) runs in a sandbox, with no script and no
// access to the server's origin. (Both servers add "X-Content-Type-Options:
// nosniff" to every answer.)
inline constexpr const char* kUntrustedFilePolicy = "sandbox";
// serveFile with Content-Security-Policy kUntrustedFilePolicy, whatever the
// answer (also 404, 206, 416).
void serveUntrustedFile(const Request& req, Response& res, const std::filesystem::path& file,
                        const std::filesystem::path& root);

}  // namespace brivo::web
