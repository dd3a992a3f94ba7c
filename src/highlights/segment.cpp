#include "highlights/segment.h"

#include <cstdint>
#include <fstream>
#include <system_error>

#include "media/flv.h"
#include "relay/buffer.h"

namespace brivo::highlights {

namespace fs = std::filesystem;

Status writeSegmentFlv(const fs::path& path, const SharedBytes& videoHeader,
                       const SharedBytes& audioHeader, std::span<const media::PacketPtr> packets,
                       std::optional<FrameRate> rate) {
  if (packets.empty()) return Error("aucun paquet");
  fs::path part = path;
  part += ".part";
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return Error("ouverture impossible : " + part.string());

  ByteVec buf;
  auto flush = [&] {
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    buf.clear();
  };
  bool ok = true;
  media::appendFlvHeader(buf);
  // Readers take the rate from here rather than guess it from the
  // millisecond timestamps.
  if (rate) ok &= media::appendFlvTag(buf, media::kFlvTagScript, 0, onMetaDataBody(rate->fps()));
  if (videoHeader) ok &= media::appendFlvTag(buf, media::kFlvTagVideo, 0, *videoHeader);
  if (audioHeader) ok &= media::appendFlvTag(buf, media::kFlvTagAudio, 0, *audioHeader);
  flush();

  const std::uint32_t t0 = packets.front()->timestamp;
  for (const auto& p : packets) {
    if (!p->payload || p->kind == media::PacketKind::metadata) continue;
    if (relay::isVideoSeqHeader(*p) || relay::isAudioSeqHeader(*p)) continue;
    // Signed difference: a stamp just before t0 stays negative instead of
    // becoming four billion milliseconds.
    const auto rel = static_cast<std::int32_t>(p->timestamp - t0);
    if (rel < 0) continue;
    const std::uint8_t type =
        p->kind == media::PacketKind::video ? media::kFlvTagVideo : media::kFlvTagAudio;
    if (!media::appendFlvTag(buf, type, static_cast<std::uint32_t>(rel), *p->payload)) ok = false;
    flush();
    if (!out) break;
  }
  out.close();
  std::error_code ec;
  if (!out || !ok) {
    fs::remove(part, ec);
    return Error(ok ? "écriture impossible : " + part.string() : std::string("paquet trop grand"));
  }
  fs::rename(part, path, ec);
  if (ec) {
    fs::remove(part, ec);
    return Error("renommage impossible : " + path.string() + " : " + ec.message());
  }
  return okStatus();
}

}  // namespace brivo::highlights
