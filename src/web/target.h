#pragma once
// The request target taken apart: path and query, percent-decoded. Pure text
// functions, no I/O.
#include <string>
#include <string_view>

#include "web/message.h"

namespace brivo::web {

// "%41" becomes "A"; with `plusIsSpace` (query strings) "+" becomes " ".
// A "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace = false);

// "a=1&b=x+y&c" gives {a,1} {b,"x y"} {c,""}; empty pieces are skipped.
Fields parseQuery(std::string_view query);

// Fills method-independent parts of `req` from a request target: origin form
// ("/p?q") or absolute form ("http://host/p?q"). The path is decoded; the
// query is kept as sent and decoded into `params`.
void splitTarget(std::string_view target, Request& req);

}  // namespace brivo::web
