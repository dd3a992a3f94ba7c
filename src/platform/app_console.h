#pragma once
// Brivo's log window on Windows. The release program is a windowed one: no
// console opens with it. "-console" (or a debug build) gives it one, the
// parent's when started from a terminal, otherwise its own, so that the log
// can be read as it is written. Nothing to do on Linux.
namespace brivo::platform {

void showLogConsole();

}  // namespace brivo::platform
