/*
 * Reads a typed delay into seconds, and runs a dump while logging its outcome; the two functions
 * share no state.
 */
#include "common/status_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/log.h"

namespace brivo {

std::optional<double> parseDelaySeconds(std::string_view text) {
  std::string s(text);
  // strtod alone would also take leading blanks, hex, "inf" and "nan"; this filter refuses them
  // first.
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v) || v < 0)
    return std::nullopt;
  return v;
}

Result<DumpDone> dumpAndLog(StatusValues& st, std::optional<int> seconds, Logger& log) {
  // The log rounds to the nearest second: 2499 ms shows 2, 2500 shows 3.
  auto done = requestDump(st, seconds);
  if (!done)
    log.warn("Effacement impossible : {}", done.error().message());
  else
    log.info(">>> Effacement : {} s retirées du différé.", (done->dumpedMs + 500) / 1000);
  return done;
}

}  // namespace brivo
