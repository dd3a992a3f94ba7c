#pragma once
// What the benchmarks share: their settings from the environment, wall
// times, and the source stream they relay or render, encoded by ffmpeg as
// OBS would publish it.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brivo::bench {

// The number in `name`, else `def`.
double envDouble(const char* name, double def);
// The text in `name` (empty counts as unset), else `def`.
std::string envText(const char* name, const char* def);
// Seconds of a steady-clock duration.
double seconds(std::chrono::steady_clock::duration d);

// A loopback port that was free a moment ago, for peers that must be given
// one (nginx, ffmpeg -listen); Brivo itself takes 0.
int freePort();
// True once something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout);

// The source: a moving 1080p60 test pattern with a 440 Hz tone, x264 at
// 6 Mbit/s with a keyframe every 2 s, AAC 160 kbit/s, in FLV.
struct SourceClip {
  double seconds = 12;
  std::string preset = "veryfast";
  // More x264 options (B-frames, rate control), given after the others.
  std::vector<std::string> videoExtra;
};
// ffmpeg's command line (from "ffmpeg" on) that encodes `clip` into `out`.
std::vector<std::string> sourceClipArgs(const SourceClip& clip, const std::filesystem::path& out);
// The clip encoded into `out`; "" on success, else what went wrong.
std::string encodeSourceClip(const SourceClip& clip, const std::filesystem::path& out);

}  // namespace brivo::bench
