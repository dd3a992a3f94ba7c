#pragma once
// A streaming reader of multipart/form-data bodies (RFC 7578): bytes in, parts
// out, no I/O. Feed the body in pieces of any size; a delimiter split across
// pieces is recognised. Part contents are handed out as they come, so an
// upload of any size goes to its destination without being held in memory:
// only a delimiter's length of bytes is kept back between pieces.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brivo::web {

// The boundary of a "multipart/form-data; boundary=..." content type (quoted
// or not); nullopt for another type or a missing or invalid boundary.
std::optional<std::string> multipartBoundary(std::string_view contentType);

struct PartHeader {
  std::string name;         // form field name
  std::string filename;     // "" when the part is not a file
  std::string contentType;  // "" when absent
  bool hasFilename = false;
};

// What the parser calls, in order: begin, data (any number of times), end,
// for each part. A callback that returns an error stops the parse; feed()
// then returns that error.
struct MultipartSink {
  std::function<Status(const PartHeader&)> begin;
  std::function<Status(std::string_view)> data;
  std::function<Status()> end;
};

class MultipartParser {
 public:
  // `maxHeaderBytes` bounds the header block of one part.
  explicit MultipartParser(std::string boundary, size_t maxHeaderBytes = 16 * 1024);

  // Consumes `in` whole, calling `sink` for what it completes. An error for a
  // malformed body (its text says why); the parser is then unusable.
  Status feed(std::string_view in, const MultipartSink& sink);
  // True once the closing delimiter has been read (later bytes are ignored).
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
  Status step(const MultipartSink& sink, bool& progressed);
  Status fail(std::string msg);

  std::string delimiter_;  // "\r\n--" + boundary
  size_t maxHeader_;
  State state_ = State::Preamble;
  std::string buf_;  // bytes received but not yet handed out
};

}  // namespace brivo::web
