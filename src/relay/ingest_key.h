#pragma once
// The ingest key: a key Brivo draws for OBS's "Stream key" field. While one
// is set, a publisher that does not give it is refused (see
// rtmp::SessionHandler::checkStreamName); with none, any name goes, as OBS's
// set-up advice says. It only guards the loopback listener: it is not
// enciphered at rest (OBS keeps it in the clear in its own settings), but it
// is never logged nor sent by a route other than the one that shows it.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/result.h"
#include "rtmp/rtmp.h"

namespace brivo::relay {

inline constexpr const char* kIngestKeyPrefix = "brivo_";
inline constexpr std::size_t kIngestKeyRandomChars = 24;  // ~143 bits

// Fills the buffer with random bytes; false on failure.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;
RandomFill systemRandomFill();  // the platform's cryptographic generator

// kIngestKeyPrefix and kIngestKeyRandomChars letters and digits (unbiased).
Result<std::string> makeIngestKey(const RandomFill& rnd);

// What a publisher's stream name gives against `key` (empty: none asked).
// The key may come as the stream name (OBS's "Stream key" field, the last
// part of ffmpeg's address), with or without a "?query" after it, or as the
// part of the application after its first "/" (a server address written
// "rtmp://127.0.0.1:1935/live/<key>"). Compared in constant time.
rtmp::StreamNameCheck checkIngestKey(const std::string& key, const std::string& app,
                                     const std::string& streamName);

}  // namespace brivo::relay
