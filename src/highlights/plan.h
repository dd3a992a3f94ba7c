#pragma once
// The render plan of a clip: the seconds around each kill kept as they are,
// the dead time between kills played as it is, sped up or cut.
#include <vector>

namespace brivo::highlights {

// One piece of a render plan: [s, e] seconds of the segment at `speed`.
struct PlanSeg {
  double s = 0, e = 0, speed = 1;
  bool operator==(const PlanSeg&) const = default;
};
// Keeps 1.5 s around each kill (overlaps merged); a gap up to 3 s plays as
// it is, up to 5 s at 2.5x, longer is cut; gaps of 0.05 s or less vanish.
std::vector<PlanSeg> gapPlan(const std::vector<double>& offsets, double dur);
double keptSeconds(const std::vector<PlanSeg>& plan);
// Whether the plan changes the clip (dead time cut or sped up).
bool planCompresses(const std::vector<PlanSeg>& plan, double dur);

}  // namespace brivo::highlights
