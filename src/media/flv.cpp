#include "media/flv.h"

namespace brivo::media {

namespace {

std::uint32_t be24(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 24) | be24(p + 1); }

void putBe24(ByteVec& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
void putBe32(ByteVec& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  putBe24(out, v);
}

}  // namespace

bool isAacSequenceHeader(std::span<const std::uint8_t> body) {
  return body.size() >= 2 && (body[0] >> 4) == 10 && body[1] == 0;
}

bool isAvcSequenceHeader(std::span<const std::uint8_t> body) {
  return body.size() >= 2 && body[0] == 0x17 && body[1] == 0x00;
}

Status FlvTagReader::start() {
  if (data_.size() <= 8 || data_[0] != 'F' || data_[1] != 'L' || data_[2] != 'V')
    return Error("ce n'est pas un fichier FLV valide");
  // Header length, then the 4-byte size of the (absent) previous tag.
  off_ = std::uint64_t(be32(data_.data() + 5)) + 4;
  return {};
}

bool FlvTagReader::next(FlvTag& tag) {
  if (off_ > data_.size() || data_.size() - off_ < kFlvTagHeaderSize) return false;
  const std::uint8_t* h = data_.data() + off_;
  std::uint64_t bodySize = be24(h + 1);
  std::uint32_t ts = be24(h + 4) | (std::uint32_t(h[7]) << 24);
  std::uint64_t bodyAt = off_ + kFlvTagHeaderSize;
  if (bodySize > data_.size() - bodyAt) return false;  // truncated tag: stop here
  tag.type = h[0];
  tag.timestamp = ts;
  tag.body = data_.subspan(size_t(bodyAt), size_t(bodySize));
  off_ = bodyAt + bodySize + 4;
  return true;
}

void appendFlvHeader(ByteVec& out, bool hasAudio, bool hasVideo) {
  out.insert(out.end(), {'F', 'L', 'V', 1});
  out.push_back(std::uint8_t((hasAudio ? 0x04 : 0) | (hasVideo ? 0x01 : 0)));
  putBe32(out, kFlvHeaderSize);
  putBe32(out, 0);
}

bool appendFlvTag(ByteVec& out, std::uint8_t type, std::uint32_t timestamp,
                  std::span<const std::uint8_t> body) {
  if (body.size() > 0xFFFFFF) return false;
  auto len = std::uint32_t(body.size());
  out.reserve(out.size() + kFlvTagHeaderSize + body.size() + 4);
  out.push_back(type);
  putBe24(out, len);
  putBe24(out, timestamp & 0xFFFFFF);
  out.push_back(std::uint8_t(timestamp >> 24));
  putBe24(out, 0);
  out.insert(out.end(), body.begin(), body.end());
  putBe32(out, len + std::uint32_t(kFlvTagHeaderSize));
  return true;
}

}  // namespace brivo::media
