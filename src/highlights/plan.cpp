/*
 * Turns kill times into the pieces of a clip to play, speed up or leave out, and measures how much
 * of the source such a plan keeps.
 */
#include "highlights/plan.h"

#include <algorithm>
#include <utility>

namespace brivo::highlights {

std::vector<PlanSeg> gapPlan(const std::vector<double>& offsets, double dur) {
  std::vector<std::pair<double, double>> wins;
  for (double o : offsets) {
    const double s = std::max(0.0, o - 1.5), e = std::min(dur, o + 1.5);
    // Only the last window is compared, so the offsets must come in ascending order.
    if (!wins.empty() && s <= wins.back().second)
      wins.back().second = std::max(wins.back().second, e);
    else
      wins.emplace_back(s, e);
  }
  std::vector<PlanSeg> plan;
  auto gap = [&plan](double from, double to) {
    const double g = to - from;
    if (g > 0.05 && g <= 3)
      plan.push_back({from, to, 1});
    else if (g > 3 && g <= 5)
      plan.push_back({from, to, 2.5});
  };
  // Kills at 10, 12 and 20 in a 25 s clip give the windows 8.5-13.5 and 18.5-21.5: the first 8.5 s
  // are cut, the gaps of 5 s and 3.5 s play at 2.5x.
  double p = 0;
  for (auto [s, e] : wins) {
    if (p < s) gap(p, s);
    if (e - s > 0.05) plan.push_back({s, e, 1});
    p = e;
  }
  if (dur - p > 0) gap(p, dur);
  return plan;
}

double keptSeconds(const std::vector<PlanSeg>& plan) {
  double k = 0;
  for (const auto& s : plan) k += s.e - s.s;
  return k;
}

bool planCompresses(const std::vector<PlanSeg>& plan, double dur) {
  if (dur <= 0 || plan.size() < 2) return false;
  // Kept seconds are source time, so a sped-up gap doesn't lower them and needs its own test.
  const bool sped = std::any_of(plan.begin(), plan.end(), [](auto& s) { return s.speed != 1; });
  return sped || dur - keptSeconds(plan) >= 0.2;
}

}  // namespace brivo::highlights
