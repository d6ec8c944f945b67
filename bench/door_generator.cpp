/*
 * Builds a directory of made-up cards from one seeded random source. generateDoor writes the
 * configuration file first, without drawing from the dice, then builds each category's card file
 * in memory and writes it in one go. Below it, makeCard fills a record by calling the small text
 * builders in turn, and they all draw from the same Dice object. The order and number of draws
 * therefore decide the bytes: one draw added, removed or moved changes everything generated after
 * it, including the later categories.
 */
#include "bench/door_generator.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "door/card_file.h"

namespace door::bench {

namespace {

// mt19937_64's output is fixed by the standard; the reductions below are our own, so the
// same seed gives the same directory everywhere (the standard distributions are not portable).
class Dice {
 public:
  explicit Dice(std::uint64_t seed) : engine_(seed) {}
  // The remainder lies in 0 to n - 1, so n must not be 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
  // below(100) gives 0 to 99, so chance(40) is true for the forty values 0 to 39.
  bool chance(std::size_t percent) { return below(100) < percent; }
  template <std::size_t N>
  std::string_view pick(const std::array<std::string_view, N>& words) {
    return words[below(N)];
  }
  // Leading zeros are kept: digits(3) can give "007".
  std::string digits(std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('0' + below(10));
    return s;
  }

 private:
  std::mt19937_64 engine_;
};

constexpr std::array<std::string_view, 24> kAdjectives{
    "Golden", "Blue",   "Harbour", "Northside", "Quick",   "Friendly", "Royal",  "Silver",
    "Acme",   "Corner", "Family",  "Valley",    "Pioneer", "Sunrise",  "Oak",    "Metro",
    "Lucky",  "Elite",  "Green",   "Budget",    "Prime",   "Atlas",    "Summit", "Red Barn"};
constexpr std::array<std::string_view, 24> kNouns{
    "Diner",   "Garage",   "Hardware", "Bakery",   "Books",   "Cleaners",  "Florist", "Motors",
    "Pizza",   "Plumbing", "Tailors",  "Pharmacy", "Video",   "Computers", "Realty",  "Travel",
    "Kennels", "Printing", "Tavern",   "Salon",    "Grocers", "Optical",   "Music",   "Caf\x82"};
constexpr std::array<std::string_view, 10> kSuffixes{
    "Co", "Inc", "& Sons", "Ltd", "Supply", "Shop", "Center", "Group", "Brothers", "Company"};
constexpr std::array<std::string_view, 24> kFirstNames{
    "James", "Mary",  "Robert", "Patricia", "John",   "Jennifer", "Michael", "Linda",
    "David", "Susan", "Karen",  "Thomas",   "Nancy",  "Daniel",   "Lisa",    "Paul",
    "Mark",  "Betty", "Jo",     "Ann",      "George", "Sandra",   "Kevin",   "Ren\x82"};
constexpr std::array<std::string_view, 24> kLastNames{
    "Smith",  "Johnson", "Williams", "Brown",  "Jones", "Miller", "Davis",   "Garcia",
    "Wilson", "Moore",   "Taylor",   "Thomas", "White", "Harris", "Martin",  "Clark",
    "Lewis",  "Walker",  "Hall",     "Young",  "King",  "Wright", "O'Neill", "Van Dyke"};
constexpr std::array<std::string_view, 12> kCities{
    "Springfield", "Riverton", "Lakeside", "Fairview", "Georgetown", "Salem",
    "Madison",     "Clinton",  "Franklin", "Bristol",  "Ashland",    "Dover"};
constexpr std::array<std::string_view, 12> kStreets{
    "Main St", "Oak Ave",   "Elm St",   "Park Rd",   "Lake Dr",  "Hill St",
    "Mill Rd", "Church St", "River Rd", "Market St", "Pine Ave", "High St"};
constexpr std::array<std::string_view, 20> kNoteWords{
    "open",     "late",    "weekends", "ask",  "for",      "free",    "estimates",
    "since",    "parking", "in",       "rear", "cash",     "only",    "member",
    "discount", "call",    "ahead",    "new",  "location", "delivery"};

// Joins its parts (GCC 12 at -O3 warns falsely on chains of std::string operator+).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// One roll of 100 picks both the opening and the body. Rolls 0 to 22 set a prefix of varied case
// and spacing, 23 to 39 a possessive last name, and 40 to 44 a "Theatre" name, which starts with
// the letters of the article but has none. The rest are plain adjective and noun.
std::string businessName(Dice& dice) {
  std::string name;
  const std::size_t form = dice.below(100);
  if (form < 18) {
    name = "The ";
  } else if (form < 21) {
    name = "the ";
  } else if (form < 22) {
    name = "THE   ";
  } else if (form < 23) {
    name = "  ";
  }
  // Rolls below 23 already hold their prefix and fall to the last branch, so 19 gives, say, "the
  // Golden Diner".
  if (form >= 23 && form < 40) {
    name += cat({dice.pick(kLastNames), "'s ", dice.pick(kNouns)});
  } else if (form >= 40 && form < 45) {
    name += cat({"Theatre ", dice.pick(kAdjectives)});
  } else {
    name += cat({dice.pick(kAdjectives), " ", dice.pick(kNouns)});
  }
  if (dice.chance(40)) name += cat({" ", dice.pick(kSuffixes)});
  return name;
}

// Rolls 0 to 9 give a last name alone, 10 to 29 two first names and a last name, and 30 to 99 the
// usual pair.
std::string cardName(Dice& dice) {
  const std::size_t form = dice.below(100);
  std::string name;
  if (form < 10) {
    name = std::string(dice.pick(kLastNames));
  } else if (form < 30) {
    name = cat({dice.pick(kFirstNames), " ", dice.pick(kFirstNames), " ", dice.pick(kLastNames)});
  } else {
    name = cat({dice.pick(kFirstNames), " ", dice.pick(kLastNames)});
  }
  // These five rolls also took the last branch above, so only names of the form first and last are
  // put in lower case.
  if (form >= 95) {
    // Only A to Z are changed, by adding 32 ('A' is 65, 'a' is 97). The names' bytes outside ASCII
    // stay as they are, whatever the locale.
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return name;
}

std::string phone(Dice& dice) {
  const std::size_t form = dice.below(10);
  // All ten digits are drawn whatever the form, so a number without its first group uses up as
  // many draws as a full one.
  const std::string a = dice.digits(3), b = dice.digits(3), c = dice.digits(4);
  if (form < 6) return cat({"(", a, ") ", b, "-", c});
  if (form < 9) return cat({b, "-", c});
  return cat({a, "-", b, "-", c});
}

std::string noteLine(Dice& dice) {
  std::string line;
  // Between 3 and 12 words are aimed at, and the width limit below may end the line sooner.
  const std::size_t words = 3 + dice.below(10);
  for (std::size_t i = 0; i < words; ++i) {
    const std::string_view word = dice.pick(kNoteWords);
    // The 1 is for the joining blank, and it is counted for the first word too. With 65 characters
    // so far, "parking" would make 65 + 7 + 1 = 73, so the line ends there and stays within 72.
    if (line.size() + word.size() + 1 > 72) break;
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

// Gives an active card, and generateDoor overwrites the status when it wants another. dateSpan
// must be at least 1, as it is the divisor of the date draw.
CardRecord makeCard(Dice& dice, std::size_t dateSpan) {
  CardRecord card;
  card.status = 1;
  // Day numbers from 1990 on; a narrow span gives many equal dates.
  card.cardDate = 32874.0 + static_cast<double>(dice.below(dateSpan));
  card.topField1 = std::string(dice.pick(kCities));
  card.topField2 = dice.chance(50) ? std::string(dice.pick(kNouns)) : "";
  card.topField3 = cat({"Est. 19", dice.digits(2)});
  card.businessName = businessName(dice);
  // The inner draw sets the length of the house number, 1 to 4 digits, and is made before the
  // digits themselves.
  card.detailLine1 =
      cat({dice.digits(1 + dice.below(4)), " ", dice.pick(kStreets), ", ", dice.pick(kCities)});
  if (dice.chance(60)) {
    // Opening hours run from 7 to 10 and closing hours from 5 to 9.
    const std::string opens = std::to_string(7 + dice.below(4));
    const std::string closes = std::to_string(5 + dice.below(5));
    card.detailLine2 = cat({"Open Mon-Sat ", opens, " to ", closes});
  }
  card.cardName = cardName(dice);
  if (dice.chance(20)) card.spareText = cat({"ref ", dice.digits(6)});
  card.phone = phone(dice);
  // Zero to four lines, so the highest index written is 3.
  const std::size_t notes = dice.below(5);
  for (std::size_t i = 0; i < notes; ++i) card.noteLines[i] = noteLine(dice);
  return card;
}

void writeBytes(const std::string& path, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  const bool ok = std::fwrite(data, 1, size, f) == size;
  // fclose writes out what is still buffered, so a full disk may show only here. It stands first
  // in the condition so that the file is closed even after a short write.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

constexpr std::array<std::string_view, 30> kCategoryNames{
    "Restaurants",  "Auto Repair", "Hardware",    "Bakeries",     "Book Shops", "Cleaners",
    "Florists",     "Car Dealers", "Pizza",       "Plumbers",     "Tailors",    "Pharmacies",
    "Video Rental", "Computers",   "Real Estate", "Travel",       "Pet Care",   "Printers",
    "Taverns",      "Hair Salons", "Grocers",     "Opticians",    "Music",      "Cafes",
    "Lawyers",      "Dentists",    "Insurance",   "Electricians", "Movers",     "Other"};

}  // namespace

void generateDoor(const std::string& directory, const DoorShape& shape) {
  // The count is stored in the header's 16-bit signed status, whose largest value is 32767. The
  // category limit also bounds the index into kCategoryNames.
  if (shape.categories > kMaxCategories || shape.cardsPerCategory > 32767)
    throw std::runtime_error("a door holds at most 30 categories of 32767 cards");
  // Nine lines, blank ones included, come before the category names, so the first name is on line
  // ten.
  std::string config =
      "QUORVEL card door\r\nHarbour Light BBS\r\n\r\n\r\n"
      "Business Card Directory\r\nNode 1 - (555) 010-0199\r\n\r\n\r\n\r\n";
  for (std::size_t c = 0; c < shape.categories; ++c) config += cat({kCategoryNames[c], "\r\n"});
  writeBytes(directory + "/QUORVEL.CFG", config.data(), config.size());

  Dice dice(shape.seed);
  // For 200 cards this gives 200 / 3 + 2 = 68 possible dates, so many cards must share one. The +
  // 2 keeps the span above zero even for an empty category.
  const std::size_t dateSpan = shape.cardsPerCategory / 3 + 2;
  std::vector<unsigned char> bytes;
  for (std::size_t c = 1; c <= shape.categories; ++c) {
    // Drops the previous category's records and leaves room for the header as record 0.
    bytes.assign(kRecordSize, 0);
    CardRecord header = newHeaderRecord();
    header.status = static_cast<std::int16_t>(shape.cardsPerCategory);
    encodeRecord(header, bytes.data());
    std::size_t taken = 0;
    // A few inactive records after the last active card too: readers stop before them.
    while (taken < shape.cardsPerCategory + 3) {
      CardRecord card = makeCard(dice, dateSpan);
      // The tests run in this order so that inactiveEvery of 0 never reaches the division inside
      // below.
      const bool inactive = taken >= shape.cardsPerCategory ||
                            (shape.inactiveEvery > 0 && dice.below(shape.inactiveEvery) == 0);
      if (inactive) {
        // 0 is listed twice and so comes up half the time, 2 and -1 a quarter each.
        constexpr std::array<std::int16_t, 4> kInactive{0, 0, 2, -1};
        card.status = kInactive[dice.below(kInactive.size())];
      }
      // An inactive record among the active ones is written but not counted, so the file still
      // gets its full number of active cards.
      if (!inactive || taken >= shape.cardsPerCategory) ++taken;
      const std::size_t at = bytes.size();
      // Growing may move the buffer, so the position is kept as an offset and data() is asked for
      // again afterwards.
      bytes.resize(at + kRecordSize);
      encodeRecord(card, bytes.data() + at);
    }
    writeBytes(directory + "/" + cardFileName(c), bytes.data(), bytes.size());
  }
}

}  // namespace door::bench
