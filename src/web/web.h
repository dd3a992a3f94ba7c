#pragma once
// The local web layer both of Brivo's servers (control and HUD) are built on:
// requests and answers of our own (message.h), route tables with methods and
// body limits (routes.h), the access rule (access.h), the server itself on
// Boost.Beast (server.h), static files with ranges (static_files.h), the
// event-stream hub (event_hub.h) and a streaming multipart reader
// (multipart.h). Handlers never see a type of the HTTP library.
#include "web/access.h"
#include "web/event_hub.h"
#include "web/message.h"
#include "web/multipart.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/static_files.h"
#include "web/target.h"
