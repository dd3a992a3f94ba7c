#pragma once
// The control server: the web layer (web/server.h) on 127.0.0.1:<port>
// (7265), with this server's own origins for the access rule and the
// default limits of the web layer.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "web/routes.h"
#include "web/server.h"

namespace brivo::control {

using ControlServer = web::Server;

// The options of the control server on 127.0.0.1:port: it logs
// "Interface de contrôle : http://localhost:PORT" once it listens.
web::ServerOptions controlServerOptions(int port);

// The control server for a filled route table, not started yet.
std::unique_ptr<web::Server> makeControlServer(web::Routes routes, int port, LoggerPtr log);
// Same, started; a bind failure ("listen tcp 127.0.0.1:PORT : ...") is
// returned and nothing runs.
Result<std::unique_ptr<web::Server>> startControlServer(web::Routes routes, int port,
                                                        LoggerPtr log);

// Tries a TCP connection to host:port (300 ms each, 100 ms apart) until one
// succeeds (true), `limit` has passed or `stop` fired (false).
bool waitForServer(const std::string& host, int port, std::chrono::milliseconds limit,
                   std::stop_token stop = {});

}  // namespace brivo::control
