#pragma once
// The control server's route table is the web layer's (web/routes.h): each
// feature registers its routes from its own folder into it. These names
// remain for code that spells the table the control server's way.
#include "web/routes.h"

namespace brivo::control {

using Routes = web::Routes;
using Route = web::Route;
using Methods = web::Methods;
using Handler = web::Handler;
using StreamHandler = web::StreamHandler;
inline constexpr size_t kMaxBody = web::kMaxBody;

}  // namespace brivo::control
