#include "highlights/frame_rate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "media/flv.h"
#include "rtmp/amf0.h"

namespace brivo::highlights {

namespace amf0 = rtmp::amf0;

std::string FrameRate::text() const {
  return den == 1 ? std::to_string(num) : std::to_string(num) + "/" + std::to_string(den);
}

std::optional<FrameRate> snapFrameRate(double fps) {
  if (!(fps >= 1 && fps <= 480)) return std::nullopt;
  static constexpr std::array<FrameRate, 19> kCommon{{{24000, 1001},
                                                      {24, 1},
                                                      {25, 1},
                                                      {30000, 1001},
                                                      {30, 1},
                                                      {48, 1},
                                                      {50, 1},
                                                      {60000, 1001},
                                                      {60, 1},
                                                      {72, 1},
                                                      {75, 1},
                                                      {90, 1},
                                                      {100, 1},
                                                      {120000, 1001},
                                                      {120, 1},
                                                      {144, 1},
                                                      {165, 1},
                                                      {200, 1},
                                                      {240, 1}}};
  const FrameRate* best = nullptr;
  double bestErr = 0.005;
  for (const auto& r : kCommon) {
    const double err = std::abs(fps - r.fps()) / r.fps();
    if (err < bestErr) {
      bestErr = err;
      best = &r;
    }
  }
  if (best) return *best;
  return FrameRate{static_cast<int>(std::lround(fps)), 1};
}

std::optional<double> metadataFrameRate(std::span<const std::uint8_t> body) {
  auto values = amf0::decodeAll(body);
  if (!values) return std::nullopt;
  for (const auto& v : *values) {
    if (!v.isObject()) continue;
    const amf0::Value* f = v.get("framerate");
    if (f && f->isNumber() && f->number > 0) return f->number;
  }
  return std::nullopt;
}

std::optional<double> timestampFrameRate(const std::vector<std::uint32_t>& ts) {
  std::vector<std::int64_t> steps;
  for (std::size_t i = 1; i < ts.size(); ++i) {
    const auto d = static_cast<std::int32_t>(ts[i] - ts[i - 1]);
    if (d > 0) steps.push_back(d);
  }
  if (steps.size() < 10) return std::nullopt;
  std::vector<std::int64_t> sorted = steps;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const std::int64_t median = sorted[sorted.size() / 2];
  std::int64_t sum = 0, n = 0;
  for (auto d : steps)
    if (2 * d <= 3 * median) sum += d, ++n;
  if (n == 0 || sum == 0) return std::nullopt;
  return 1000.0 * double(n) / double(sum);
}

std::optional<double> timestampFrameRate(std::span<const media::PacketPtr> packets) {
  std::vector<std::uint32_t> ts;
  for (const auto& p : packets) {
    if (!p || p->kind != media::PacketKind::video || !p->payload || p->payload->size() < 2)
      continue;
    const auto& b = *p->payload;
    // Sequence headers and end-of-sequence carry no picture.
    if ((b[0] & 0x80) == 0 && (b[0] & 0x0F) == 7 && b[1] != 1) continue;
    ts.push_back(p->timestamp);
  }
  return timestampFrameRate(ts);
}

std::optional<FrameRate> parseFrameRate(std::string_view text) {
  auto number = [](std::string_view t, int& v) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() && v > 0;
  };
  FrameRate r{0, 1};
  const auto slash = text.find('/');
  if (!number(text.substr(0, slash), r.num)) return std::nullopt;
  if (slash != std::string_view::npos && !number(text.substr(slash + 1), r.den))
    return std::nullopt;
  if (!(r.fps() >= 1 && r.fps() <= 480)) return std::nullopt;
  return r;
}

std::optional<FrameRate> probeFrameRate(std::string_view text) {
  static const std::regex re(R"((\d+(?:\.\d+)?) fps)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return std::nullopt;
  return snapFrameRate(std::strtod(m[1].str().c_str(), nullptr));
}

ByteVec onMetaDataBody(double fps) {
  ByteVec out;
  amf0::encodeString("onMetaData", out);
  amf0::encode(amf0::Value::makeEcmaArray({{"framerate", amf0::Value::makeNumber(fps)}}), out);
  return out;
}

std::optional<FrameRate> segmentFrameRate(std::span<const std::uint8_t> flv) {
  media::FlvTagReader r(flv);
  if (!r.start()) return std::nullopt;
  std::vector<std::uint32_t> ts;
  media::FlvTag tag;
  while (r.next(tag)) {
    if (tag.type == media::kFlvTagScript) {
      if (auto f = metadataFrameRate(tag.body)) return snapFrameRate(*f);
    } else if (tag.type == media::kFlvTagVideo && tag.body.size() >= 2) {
      const auto b0 = tag.body[0];
      if ((b0 & 0x80) == 0 && (b0 & 0x0F) == 7 && tag.body[1] != 1) continue;
      ts.push_back(tag.timestamp);
    }
  }
  if (auto f = timestampFrameRate(ts)) return snapFrameRate(*f);
  return std::nullopt;
}

}  // namespace brivo::highlights
