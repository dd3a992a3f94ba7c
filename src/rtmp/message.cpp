/*
 * Converts between RTMP message bodies and typed values: big-endian integers for control messages,
 * AMF0 for commands, data and status objects. The builders return the body alone; ChunkWriter adds
 * the chunk headers. The parsers take a complete body, as ChunkReader hands it out, and report
 * malformed input as an error.
 */
#include "rtmp/message.h"

namespace brivo::rtmp {

ByteVec u32Body(std::uint32_t v) {
  return ByteVec{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

ByteVec peerBandwidthBody(std::uint32_t window, std::uint8_t limitType) {
  ByteVec b = u32Body(window);
  b.push_back(limitType);
  return b;
}

ByteVec userControlBody(std::uint16_t event, std::uint32_t value) {
  ByteVec b{static_cast<std::uint8_t>(event >> 8), static_cast<std::uint8_t>(event)};
  ByteVec v = u32Body(value);
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// `from` counts from the value after the transaction id, since parseCommand keeps the name and id
// out of args. An empty result can mean no string or an empty one.
std::string Command::stringArg(size_t from) const {
  for (size_t i = from; i < args.size(); ++i)
    if (args[i].isString()) return args[i].str;
  return {};
}

ByteVec commandBody(const std::string& name, double transactionId,
                    const std::vector<amf0::Value>& args) {
  ByteVec b;
  amf0::encodeString(name, b);
  amf0::encodeNumber(transactionId, b);
  // Values follow one another with no count: the reader decodes until the body ends.
  for (const auto& a : args) amf0::encode(a, b);
  return b;
}

namespace {
// The result is a view into `payload`, which must outlive it.
std::span<const std::uint8_t> amf0Part(std::uint8_t typeId, std::span<const std::uint8_t> payload) {
  // AMF3 command and data messages carry AMF0 values after a 0 byte.
  if ((typeId == kCommandAmf3 || typeId == kDataAmf3) && !payload.empty() && payload[0] == 0)
    return payload.subspan(1);
  return payload;
}
}  // namespace

Result<Command> parseCommand(std::uint8_t typeId, std::span<const std::uint8_t> payload) {
  auto body = amf0Part(typeId, payload);
  auto values = amf0::decodeAll(body);
  if (!values) return values.error().wrap("commande");
  auto& v = values.value();
  if (v.empty() || !v[0].isString()) return Error("commande sans nom");
  Command c;
  c.name = v[0].str;
  if (v.size() > 1 && v[1].isNumber()) c.transactionId = v[1].number;
  // Arguments start at index 2 even when the second value was not a number; that value is then
  // dropped and transactionId keeps its default.
  for (size_t i = 2; i < v.size(); ++i) c.args.push_back(std::move(v[i]));
  return c;
}

Result<DataMessage> parseDataMessage(std::uint8_t typeId, std::span<const std::uint8_t> payload) {
  auto body = amf0Part(typeId, payload);
  // 1 if amf0Part dropped the leading byte, else 0; it makes restOffset count from the start of
  // `payload`. With that byte and the name "onMetaData" (3 + 10 bytes in AMF0), restOffset is 1 +
  // 13 = 14.
  size_t skip = payload.size() - body.size();
  size_t used = 0;
  auto v = amf0::decode(body, &used);
  if (!v) return v.error().wrap("message de données");
  DataMessage d;
  // A first value that is not a string leaves the name empty, yet restOffset still skips it.
  if (v->isString()) d.name = v->str;
  d.restOffset = skip + used;
  return d;
}

Result<UserControl> parseUserControl(std::span<const std::uint8_t> p) {
  if (p.size() < 2) return Error("User Control tronqué");
  UserControl u;
  u.event = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  // With 2 to 5 bytes the event is still accepted and value keeps its default.
  if (p.size() >= 6)
    u.value = static_cast<std::uint32_t>(p[2]) << 24 | static_cast<std::uint32_t>(p[3]) << 16 |
              static_cast<std::uint32_t>(p[4]) << 8 | p[5];
  return u;
}

Result<std::uint32_t> parseU32(std::span<const std::uint8_t> p) {
  if (p.size() < 4) return Error("message de contrôle tronqué");
  // Widened before shifting: a byte of 0x80 or more shifted by 24 as an int would reach the sign
  // bit.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

ByteVec setDataFrameBody(std::span<const std::uint8_t> values) {
  ByteVec b;
  amf0::encodeString("@setDataFrame", b);
  b.insert(b.end(), values.begin(), values.end());
  return b;
}

// Client::waitForStatus reads these same keys: level "error" becomes an error, any other level
// returns the code.
amf0::Value statusObject(const std::string& level, const std::string& code,
                         const std::string& description) {
  using amf0::Value;
  return Value::makeObject({{"level", Value::makeString(level)},
                            {"code", Value::makeString(code)},
                            {"description", Value::makeString(description)}});
}

}  // namespace brivo::rtmp
