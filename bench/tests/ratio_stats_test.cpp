#include "bench/ratio_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace door::bench {
namespace {

TEST(MedianOf, TakesTheMiddleOrTheUpperOfTheTwoMiddleOnes) {
  struct Case {
    std::vector<double> values;
    double median;
  };
  const Case cases[] = {{{}, 0}, {{3}, 3}, {{5, 1, 3}, 3}, {{4, 1, 3, 2}, 3}, {{2, 2, 9, 1, 2}, 2}};
  for (const Case& c : cases) EXPECT_EQ(medianOf(c.values), c.median);
}

TEST(MedianRatioInterval, IsTheRatioItselfWhenNoSampleVaries) {
  const Interval i = medianRatioInterval({2, 2, 2, 2, 2}, {1, 1, 1});
  EXPECT_EQ(i.low, 2);
  EXPECT_EQ(i.high, 2);
  EXPECT_EQ(medianRatioInterval({}, {1}).high, 0);
  EXPECT_EQ(medianRatioInterval({1}, {}).high, 0);
}

// Rounds that the machine slowed alike for both rows (here a program always 1.2 times the
// floor) give the ratio alone; the same samples paired in other rounds give a wide interval.
TEST(MedianRatioInterval, DrawsBothSamplesOfARoundTogether) {
  const std::vector<double> floor{20.0, 31.0, 26.0, 38.0, 22.0, 29.0, 35.0, 24.0, 33.0};
  std::vector<double> program;
  for (double f : floor) program.push_back(1.2 * f);
  const Interval alike = medianRatioInterval(program, floor);
  EXPECT_NEAR(alike.low, 1.2, 1e-12);
  EXPECT_NEAR(alike.high, 1.2, 1e-12);

  std::vector<double> shifted(program.begin() + 1, program.end());
  shifted.push_back(program.front());
  const Interval apart = medianRatioInterval(shifted, floor);
  EXPECT_GT(apart.high - apart.low, 0.1);
}

// A program's samples against a floor's, as one run gives them: the interval holds the ratio
// of the medians, comes out the same every time, widens with the spread of the samples and
// with the level asked for.
TEST(MedianRatioInterval, HoldsTheRatioAndWidensWithTheSpreadAndTheLevel) {
  const std::vector<double> floor{30.1, 28.4, 29.0, 31.7, 28.9, 30.4, 29.6, 33.0, 28.0};
  const std::vector<double> calm{33.2, 32.9, 33.5, 33.0, 33.8, 32.7, 33.1, 33.4, 33.6};
  const std::vector<double> noisy{33.2, 27.0, 39.5, 31.0, 36.8, 29.5, 33.1, 41.2, 30.3};
  const double ratio = medianOf(calm) / medianOf(floor);

  const Interval i = medianRatioInterval(calm, floor);
  EXPECT_LT(i.low, ratio);
  EXPECT_GT(i.high, ratio);
  const Interval again = medianRatioInterval(calm, floor);
  EXPECT_EQ(again.low, i.low);
  EXPECT_EQ(again.high, i.high);

  const Interval wide = medianRatioInterval(noisy, floor);
  EXPECT_GT(wide.high - wide.low, i.high - i.low);
  const Interval half = medianRatioInterval(calm, floor, 0.5);
  EXPECT_GE(half.low, i.low);
  EXPECT_LE(half.high, i.high);
  EXPECT_LT(half.high - half.low, i.high - i.low);
}

}  // namespace
}  // namespace door::bench
