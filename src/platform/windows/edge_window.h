#pragma once
// The control window on Windows: an application window of Microsoft Edge
// (no tabs, no address bar) showing the panel, with a browser profile of
// Brivo's own so the user's Edge profile is never touched.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/desktop.h"

namespace brivo::platform {

// msedge.exe as registered under the App Paths key, the user's (HKCU)
// first, then the machine's (HKLM), each in its 64-bit then its 32-bit
// view; empty when none names a file that exists.
std::filesystem::path edgeFromAppPaths();

// Ends the programs named like `edge` that run on the browser profile
// `profile` (an Edge left by a Brivo that ended without ending it: a new Edge
// on that profile would hand its window over to it, out of this program's
// reach); the number ended.
int endEdgeLeftOn(const std::filesystem::path& edge, const std::filesystem::path& profile);

// The command line's arguments after the program: the window for `opts.url`,
// its size, the profile folder, no first-run page, and no background mode
// (closing the window ends that Edge, so Brivo sees it closed and can open
// it again).
std::vector<std::string> edgeAppWindowArguments(const WindowOptions& opts);

// Starts `edge` for `opts` and waits until it ends or `cancel` is signalled
// (then Edge is ended). onOpen runs once Edge has started. Edge runs in a job
// that ends it and what it started when this program ends, however it ends.
Status runEdgeAppWindow(const std::filesystem::path& edge, const WindowOptions& opts,
                        HANDLE cancel);

}  // namespace brivo::platform
