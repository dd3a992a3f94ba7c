#pragma once
// Local ports, movable by environment for tests.
#include <cstdlib>
#include <string>

namespace brivo {

inline int envPort(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  int p = std::atoi(v);
  return (p > 0 && p < 65536) ? p : def;
}
inline int controlPort() { return envPort("BRIVO_CONTROL_PORT", 7265); }
inline int hudPort() { return envPort("BRIVO_HUD_PORT", 3000); }

}  // namespace brivo
