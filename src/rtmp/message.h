#pragma once
// The message layer: bodies of protocol control messages, user control
// events and AMF0 commands, built into caller-owned buffers and parsed from
// message payloads. Pure codecs.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "rtmp/amf0.h"
#include "rtmp/chunk.h"

namespace brivo::rtmp {

// User control event types.
enum UserControlEvent : std::uint16_t {
  kStreamBegin = 0,
  kStreamEOF = 1,
  kStreamDry = 2,
  kSetBufferLength = 3,
  kStreamIsRecorded = 4,
  kPingRequest = 6,
  kPingResponse = 7,
};

ByteVec u32Body(std::uint32_t v);  // Set Chunk Size, Abort, Ack, Window Ack Size
ByteVec peerBandwidthBody(std::uint32_t window,
                          std::uint8_t limitType);  // limit 0 hard, 1 soft, 2 dynamic
ByteVec userControlBody(std::uint16_t event, std::uint32_t value);

// A command: name, transaction id, then the command object and arguments.
struct Command {
  std::string name;
  double transactionId = 0;
  std::vector<amf0::Value> args;  // args[0] is the command object (often null)
  // The first string among args from index `from`, or empty.
  std::string stringArg(size_t from = 1) const;
};

ByteVec commandBody(const std::string& name, double transactionId,
                    const std::vector<amf0::Value>& args);

// Parses a command message (type 20, or 17 whose body starts with a 0 byte).
Result<Command> parseCommand(std::uint8_t typeId, std::span<const std::uint8_t> payload);

// A data message (type 18, or 15): its name (first string) and where the
// rest of the payload starts.
struct DataMessage {
  std::string name;
  size_t restOffset = 0;
};
Result<DataMessage> parseDataMessage(std::uint8_t typeId, std::span<const std::uint8_t> payload);

struct UserControl {
  std::uint16_t event = 0;
  std::uint32_t value = 0;
};
Result<UserControl> parseUserControl(std::span<const std::uint8_t> payload);
Result<std::uint32_t> parseU32(std::span<const std::uint8_t> payload);

// The body of a "@setDataFrame" data message: the name then `values` unchanged.
ByteVec setDataFrameBody(std::span<const std::uint8_t> values);

// An onStatus information object.
amf0::Value statusObject(const std::string& level, const std::string& code,
                         const std::string& description);

}  // namespace brivo::rtmp
