#pragma once
// A server's route table. Each feature registers its own routes from its own
// folder into the table of the server it belongs to, before that server
// starts. Paths are exact ("/status") or folder prefixes ending in "/"
// ("/sounds/"; the longest prefix wins, "/" takes everything left). Each route
// states its methods; the server answers the others with 405 before reading
// any body, and reads a body only up to the route's limit.
//
// Handlers run on the server's worker threads, never on its network thread:
// they may block (a call to the companion service, a filler render) without
// holding up other connections. They must not keep the Request or Response
// past their return.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/result.h"
#include "web/message.h"

namespace brivo::web {

class EventHub;

// The body of a streamed route, read by its handler piece by piece.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `out`; 0 at the end of the body. An error when the
  // body goes past the route's limit ("corps de la requête trop volumineux"),
  // the client is too slow, or the connection fails.
  virtual Result<size_t> read(char* out, size_t n) = 0;
  // Bytes of body handed out so far.
  virtual std::uint64_t consumed() const = 0;
};

// The request body has been read into req.body (at most the route's limit).
using Handler = std::function<void(const Request&, Response&)>;
// The handler reads the body itself through `body`.
using StreamHandler = std::function<void(const Request&, Response&, BodyReader& body)>;

enum class Methods {
  Any,      // every method
  Post,     // POST only: others get 405 "POST requis"
  GetPost,  // GET (and HEAD) or POST: others get 405 "méthode non supportée"
};

// Default limit of a request body read for a handler.
inline constexpr size_t kMaxBody = 1u << 20;

struct Route {
  enum class Kind { Plain, Stream, Events };
  Kind kind = Kind::Plain;
  Methods methods = Methods::Any;
  Handler handler;          // Plain
  StreamHandler stream;     // Stream
  EventHub* hub = nullptr;  // Events
  std::uint64_t maxBody = kMaxBody;
};

class Routes {
 public:
  void handle(const std::string& path, Methods m, Handler h, size_t maxBody = kMaxBody);
  void handlePrefix(const std::string& prefix, Methods m, Handler h, size_t maxBody = kMaxBody);
  // The handler reads the body itself, through a reader that stops at
  // `maxBody` bytes.
  void handleStream(const std::string& path, Methods m, StreamHandler h, std::uint64_t maxBody);
  // An event stream (text/event-stream) fed by `hub`, which must outlive the
  // server.
  void handleEvents(const std::string& path, EventHub& hub, Methods m = Methods::Any);

  bool empty() const { return exact_.empty() && prefix_.empty(); }

  // Exact match first, then the longest matching prefix; nullptr when none.
  const Route* find(const std::string& path) const;

 private:
  std::map<std::string, Route> exact_;
  std::map<std::string, Route> prefix_;
};

}  // namespace brivo::web
