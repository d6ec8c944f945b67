#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "sorter/sort_file.h"
#include "sorter/sort_keys.h"

namespace sorter {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

SortKeyTable dateTable(SortMethod method, const std::vector<double>& dates) {
  SortKeyTable keys;
  keys.method = method;
  for (const double d : dates) keys.dateKeys.push_back(dateOrderKey(method, d));
  return keys;
}

SortKeyTable textTable(SortMethod method, const std::vector<std::string>& texts) {
  SortKeyTable keys;
  keys.method = method;
  for (const std::string& t : texts) addSortKey(keys, SortKey{0.0, t});
  return keys;
}

TEST(OrderCards, DatesWithSignedZerosInfinitiesAndNaNs) {
  // A NaN with its sign bit set and a signalling pattern, too: every NaN goes last.
  const double negativeNaN = -std::numeric_limits<double>::quiet_NaN();
  const double signallingNaN = std::numeric_limits<double>::signaling_NaN();
  const std::vector<double> dates = {3.0,   kNaN,        -0.0, kInf, 0.0,
                                     -kInf, negativeNaN, 1.0,  3.0,  signallingNaN};
  struct Case {
    SortMethod method;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {SortMethod::DateAscending, {5, 2, 4, 7, 0, 8, 3, 1, 6, 9}},
      {SortMethod::DateDescending, {3, 0, 8, 7, 2, 4, 5, 1, 6, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    EXPECT_EQ(orderCards(dateTable(c.method, dates)), c.order);
  }
}

TEST(OrderCards, RandomDatesMatchAStableNumericOrderWithNaNsLast) {
  std::mt19937_64 random(20261222);
  const double specials[] = {
      kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, std::numeric_limits<double>::denorm_min(), -1.5, 2.0};
  for (int round = 0; round < 20; ++round) {
    std::vector<double> dates(500);
    for (double& d : dates) {
      const auto pick = random() % 16;
      d = pick < 9 ? specials[pick] : static_cast<double>(random() % 40) - 20.0;
    }
    for (const SortMethod method : {SortMethod::DateAscending, SortMethod::DateDescending}) {
      std::vector<std::size_t> numbers, nans;
      for (std::size_t i = 0; i < dates.size(); ++i)
        (std::isnan(dates[i]) ? nans : numbers).push_back(i);
      // Among numbers `<` is a strict weak order in which -0 equals +0.
      std::stable_sort(numbers.begin(), numbers.end(), [&](std::size_t a, std::size_t b) {
        return method == SortMethod::DateAscending ? dates[a] < dates[b] : dates[b] < dates[a];
      });
      numbers.insert(numbers.end(), nans.begin(), nans.end());
      ASSERT_EQ(orderCards(dateTable(method, dates)), numbers) << "round " << round;
    }
  }
}

TEST(OrderCards, TextsAsUnsignedBytesProperPrefixFirstStable) {
  // Positions 1 and 5 are equal and keep their file order; 0x80 sorts after every ASCII byte.
  const std::vector<std::string> texts = {"ab", "a", "\x80", "B", "", "a", "a ", "\x7F", "A"};
  EXPECT_EQ(orderCards(textTable(SortMethod::PhoneNumber, texts)),
            (std::vector<std::size_t>{4, 8, 3, 1, 5, 6, 0, 7, 2}));
}

TEST(OrderCards, TrailingSpacesOrderAsTheBytesTheyAre) {
  // Trailing spaces are counted rather than stored, up to 255 of them a key: a space still
  // sorts after 0x1F and before '!', and a text that ends first still comes first.
  const std::string spaces(300, ' ');
  const std::vector<std::string> texts = {
      "A" + spaces, "A" + spaces.substr(1) + "!", "A" + spaces.substr(44) + "\x1F", "A ", "A",
      "A" + spaces};
  EXPECT_EQ(orderCards(textTable(SortMethod::BusinessName, texts)),
            (std::vector<std::size_t>{4, 3, 2, 0, 5, 1}));
}

TEST(OrderCards, RandomTextsMatchAStableByteOrder) {
  // Short alphabets and long shared beginnings, so keys tie on their first eight and first
  // sixteen bytes often, NUL and bytes above 127 included. Some rounds are many texts that
  // begin with one of a few long names, as a full category of business names does: dozens of
  // them agree on whole runs of eight bytes and then differ, or end, or go on with NULs.
  std::mt19937 random(42);
  const std::string alphabet("\0 AZaz\x80\xFF", 8);
  const auto randomText = [&](std::size_t longest) {
    std::string text(random() % (longest + 1), ' ');
    for (char& c : text) c = alphabet[random() % 4];
    return text;
  };
  for (int round = 0; round < 20; ++round) {
    const bool names = round % 5 == 4;
    std::vector<std::string> beginnings(names ? 50 : 0);
    for (std::string& beginning : beginnings) beginning = randomText(64);
    std::vector<std::string> texts(names ? 4000 : 400);
    for (std::string& text : texts) {
      text = names ? beginnings[random() % beginnings.size()] : std::string(random() % 24, 'Q');
      const std::size_t tail = random() % 4;
      for (std::size_t i = 0; i < tail; ++i) text += alphabet[random() % alphabet.size()];
    }
    std::vector<std::size_t> expected(texts.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
      return std::lexicographical_compare(
          texts[a].begin(), texts[a].end(), texts[b].begin(), texts[b].end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
          });
    });
    ASSERT_EQ(orderCards(textTable(SortMethod::BusinessName, texts)), expected) << round;
  }
}

TEST(OrderCards, EqualKeysKeepFileOrderUnderEveryMethod) {
  for (int m = 1; m <= 5; ++m) {
    const auto method = static_cast<SortMethod>(m);
    SCOPED_TRACE(m);
    const SortKeyTable keys = isDateMethod(method) ? dateTable(method, {7.0, 7.0, 1.0, 7.0, 1.0})
                                                   : textTable(method, {"M", "M", "A", "M", "A"});
    const std::vector<std::size_t> expected = method == SortMethod::DateDescending
                                                  ? std::vector<std::size_t>{0, 1, 3, 2, 4}
                                                  : std::vector<std::size_t>{2, 4, 0, 1, 3};
    EXPECT_EQ(orderCards(keys), expected);
  }
}

TEST(OrderCards, EmptyAndSingleTables) {
  EXPECT_TRUE(orderCards(textTable(SortMethod::BusinessName, {})).empty());
  EXPECT_EQ(orderCards(dateTable(SortMethod::DateDescending, {kNaN})),
            (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace sorter
