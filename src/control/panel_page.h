#pragma once
// The control panel: its page at "/" and the script modules it loads from
// /control/ (assets/control/*.js). Each is replaced by a file of the same
// name in the data directory when one can be read (control.html,
// control/<module>.js), so the panel can be changed without a rebuild; only
// the names of the built-in modules are looked up there.
#include <filesystem>

#include "web/routes.h"

namespace brivo::control {

// Registers "/" and the "/control/" folder. An empty `baseDir` serves the
// built-in files only.
void registerPanelPage(web::Routes& routes, const std::filesystem::path& baseDir);

}  // namespace brivo::control
