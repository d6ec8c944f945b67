/*
 * Computes medians and a resampled interval for the ratio of two of them.
 */
#include "bench/ratio_stats.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace door::bench {

// Takes its own copy, since it sorts; four values give index 2, the third.
double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

Interval medianRatioInterval(const std::vector<double>& a, const std::vector<double>& b,
                             double level, int resamples) {
  const std::size_t rounds = std::min(a.size(), b.size());
  // Without this, rounds - 1 would wrap around for zero rounds.
  if (rounds == 0 || resamples < 1) return {};
  std::mt19937_64 draw(0x5eedc0de);
  std::uniform_int_distribution<std::size_t> pick(0, rounds - 1);
  std::vector<double> ratios, x(rounds), y(rounds);
  ratios.reserve(static_cast<std::size_t>(resamples));
  for (int k = 0; k < resamples; ++k) {
    for (std::size_t i = 0; i < rounds; ++i) {
      // One index serves both sides, which keeps each round's pair together.
      const std::size_t round = pick(draw);
      x[i] = a[round];
      y[i] = b[round];
    }
    ratios.push_back(medianOf(x) / medianOf(y));
  }
  std::sort(ratios.begin(), ratios.end());
  // The ratios below the (1 - level) / 2 quantile and above its mirror are left out.
  const double tail = (1 - level) / 2 * static_cast<double>(resamples - 1);
  const auto at = [&](double position) {
    return ratios[static_cast<std::size_t>(std::lround(position))];
  };
  // With the defaults, tail is 0.05 * 3999 = 199.95, so the ratios at 200 and 3799 are returned.
  return {at(tail), at(static_cast<double>(resamples - 1) - tail)};
}

}  // namespace door::bench
