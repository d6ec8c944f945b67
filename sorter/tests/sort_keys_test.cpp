/*
 * Pins down how a sort key is derived from a card under each of the five methods, from the decoded
 * record and, for the worked text cases, from its encoded bytes as well. Text cases go through
 * cardWith, which puts the value under test in the field the method sorts by and decoys in the
 * other text fields; the resulting key is compared byte for byte, trailing blanks included. Date
 * cases compare bit patterns instead and expect the key's text to stay empty.
 */
#include "sorter/sort_keys.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "door/testing/door_fixture.h"

namespace sorter {
namespace {

using door::testing::CardSpec;
using door::testing::makeCard;

// Business name and phone keys keep their field's padding, so the expectations spell it out: 60
// bytes for a whole name, 14 for a phone number.
std::string spaces(std::size_t n) { return std::string(n, ' '); }

struct KeyCase {
  SortMethod method;
  std::string stored;
  std::string key;
};

door::CardRecord cardWith(SortMethod method, const std::string& stored) {
  CardSpec fields;
  if (method == SortMethod::BusinessName) fields.businessName = stored;
  if (method == SortMethod::CardName) fields.cardName = stored;
  if (method == SortMethod::PhoneNumber) fields.phone = stored;
  // Other fields filled so a key taken from the wrong field shows.
  if (method != SortMethod::BusinessName) fields.businessName = "Wrong Field Business";
  if (method != SortMethod::CardName) fields.cardName = "Wrong Field";
  if (method != SortMethod::PhoneNumber) fields.phone = "999-9999";
  return makeCard(fields);
}

// A leading THE goes together with the blanks after it, whatever its case, and only once: "THE
// Acme" loses 6 of its 60 bytes, leaving ACME and 50 blanks. Card names split at the first blank,
// so "Jo  Roe" becomes " ROE", a blank and "JO".
TEST(MakeSortKey, WorkedKeys) {
  const KeyCase cases[] = {
      {SortMethod::BusinessName, "The Acme Co", "ACME CO" + spaces(49)},
      {SortMethod::BusinessName, "Acme Co", "ACME CO" + spaces(53)},
      {SortMethod::BusinessName, "The Acme", "ACME" + spaces(52)},
      {SortMethod::BusinessName, "Acme", "ACME" + spaces(56)},
      {SortMethod::BusinessName, "THE   Acme", "ACME" + spaces(50)},
      {SortMethod::BusinessName, "the end", "END" + spaces(53)},
      {SortMethod::BusinessName, "The The Band", "THE BAND" + spaces(48)},
      {SortMethod::BusinessName, "Theatre One", "THEATRE ONE" + spaces(49)},
      {SortMethod::BusinessName, "The", ""},
      {SortMethod::BusinessName, "  The Acme", "  THE ACME" + spaces(50)},
      {SortMethod::CardName, "Jane Doe", "DOE JANE"},
      {SortMethod::CardName, "jane doe", "DOE JANE"},
      {SortMethod::CardName, "Mary Ann Lee", "ANN LEE MARY"},
      {SortMethod::CardName, "Cher", "CHER"},
      {SortMethod::CardName, " Bob Roe", "BOB ROE "},
      {SortMethod::CardName, "  Bob Roe", " BOB ROE "},
      {SortMethod::CardName, "Jo  Roe", " ROE JO"},
      {SortMethod::CardName, "", ""},
      {SortMethod::PhoneNumber, "(555) 123-4567", "(555) 123-4567"},
      {SortMethod::PhoneNumber, "555-1234", "555-1234" + spaces(6)},
      {SortMethod::PhoneNumber, "555-kite", "555-kite" + spaces(6)},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE("method " + std::to_string(static_cast<int>(c.method)) + " stored '" + c.stored +
                 "'");
    const door::CardRecord card = cardWith(c.method, c.stored);
    EXPECT_EQ(makeSortKey(c.method, card).text, c.key);
    // The byte path gives the same key.
    door::RecordBytes bytes;
    door::encodeRecord(card, bytes.data());
    EXPECT_EQ(makeSortKey(c.method, bytes.data()).text, c.key);
  }
}

// The article must be followed by a blank: a tab or NUL after it leaves the name whole, 60 bytes
// in all.
TEST(MakeSortKey, UpperCasesOnlyAsciiLettersAndKeepsOtherBytes) {
  // 0x84 is a-umlaut, 0x8E A-umlaut: not upper-cased; tab and NUL count as text.
  const KeyCase cases[] = {
      {SortMethod::BusinessName, "\x84pfel \x8E", "\x84PFEL \x8E" + spaces(53)},
      {SortMethod::BusinessName, "thE\tx", "THE\tX" + spaces(55)},
      {SortMethod::BusinessName, std::string("the\0x", 5), std::string("THE\0X", 5) + spaces(55)},
      {SortMethod::CardName, "ann\tlee", "ANN\tLEE"},
      {SortMethod::CardName, "zo\x81 ann", "ANN ZO\x81"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(makeSortKey(c.method, cardWith(c.method, c.stored)).text, c.key);
  }
}

TEST(MakeSortKey, DateMethodsGiveTheStoredRealWhateverItsBits) {
  const std::uint64_t patterns[] = {0,
                                    0x8000000000000000u,
                                    0x40C81C8000000000u,
                                    0x7FF0000000000000u,
                                    0x7FF8000000000001u,
                                    0xFFFFFFFFFFFFFFFFu};
  for (const std::uint64_t bits : patterns) {
    door::CardRecord card = makeCard(CardSpec{});
    card.cardDate = std::bit_cast<double>(bits);
    for (const SortMethod method : {SortMethod::DateAscending, SortMethod::DateDescending}) {
      const SortKey key = makeSortKey(method, card);
      // Comparing as doubles would fail for the NaN patterns, since NaN differs from itself, and
      // would miss a lost sign on the second pattern, negative zero.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(key.date), bits);
      EXPECT_TRUE(key.text.empty());
    }
  }
}

}  // namespace
}  // namespace sorter
