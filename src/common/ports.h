#pragma once
// Local ports, movable by environment for tests.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace brivo {

// The port in `name`: a whole number from 0 (any free port, for tests) to
// 65535; anything else, or nothing, gives `def`.
inline int envPort(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  int p = 0;
  const char* end = v + std::strlen(v);
  auto [at, ec] = std::from_chars(v, end, p);
  return (ec == std::errc() && at == end && p >= 0 && p < 65536) ? p : def;
}
inline int controlPort() { return envPort("BRIVO_CONTROL_PORT", 7265); }
inline int hudPort() { return envPort("BRIVO_HUD_PORT", 3000); }
// The RTMP listener's port in place of listenAddr's, when set (tests whose
// config.json is broken on purpose still keep off 1935); -1: listenAddr's.
inline int rtmpPortOverride() { return envPort("BRIVO_RTMP_PORT", -1); }
// Where the program writes the ports it listens on once it serves (tests
// that start it on port 0 read them there); empty: nowhere.
inline std::string portsFile() {
  const char* v = std::getenv("BRIVO_PORTS_FILE");
  return v ? v : "";
}

}  // namespace brivo
