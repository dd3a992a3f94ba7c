#include "platform/app_console.h"

namespace brivo::platform {

// A Linux program keeps the terminal it was started from.
void showLogConsole() {}

}  // namespace brivo::platform
