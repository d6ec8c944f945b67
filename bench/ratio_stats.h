// What the benchmark's verdicts read off a row's samples: their median, and how far the ratio
// of two rows' medians from one run can be trusted.
#pragma once

#include <vector>

namespace door::bench {

// The middle value (the upper of the two middle ones for an even count); 0 for none.
double medianOf(std::vector<double> values);

struct Interval {
  double low = 0, high = 0;
};

// A bootstrap interval of median(a) / median(b), where a[k] and b[k] were taken in the same
// round of the run: `resamples` times, the rounds both have are drawn again with replacement,
// each drawn round giving both its samples, and the ratio of the two medians taken; the
// central `level` of those ratios is kept. A spell of the machine that slowed one round's
// samples alike then moves both medians together, as it did in the run. The draws come from a
// fixed seed, so the same samples always give the same interval. Empty without a round.
Interval medianRatioInterval(const std::vector<double>& a, const std::vector<double>& b,
                             double level = 0.90, int resamples = 4000);

}  // namespace door::bench
