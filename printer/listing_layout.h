// The listing's layout, shared by its two renderings: CARDS.TXT (these lines, each followed by
// CR LF) and cardtool's PDF (the same lines set on pages). A block is the listing header, a
// category head or a card box; each is a fixed number of code page 437 lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "door/door_config.h"
#include "door/env.h"

namespace printer {

inline constexpr std::size_t kPageWidth = 80;
inline constexpr std::string_view kLineEnd = "\r\n";

inline constexpr std::size_t kHeaderLines = 14;
inline constexpr std::size_t kCategoryHeadLines = 7;
inline constexpr std::size_t kCardBoxLines = 19;

// Where one line of a block lies in the bytes it was appended to, its line end left out.
struct LineSpan {
  std::size_t start = 0;
  std::size_t length = 0;
};

// Each of these appends its block to `out`, every line followed by kLineEnd, and, when `lines`
// is given, adds the place of each line to it.

// The 14 header lines, "As of" the given time.
void appendListingHeader(std::string& out, const door::DoorConfig& config,
                         const door::LocalTime& asOf, std::vector<LineSpan>* lines = nullptr);
// The 7 lines of a section head.
void appendCategoryHead(std::string& out, std::string_view categoryName,
                        std::vector<LineSpan>* lines = nullptr);
// The 19 lines of a card box from the 602 bytes of a record as the card file holds it. Every
// line has its width whatever the record holds: a box is a fixed image with the texts copied
// in.
void appendCardBox(std::string& out, const unsigned char* record,
                   std::vector<LineSpan>* lines = nullptr);
// The bytes every card box takes, line ends included.
std::size_t cardBoxSize();

// "As of 14:05:09 on 03-10-1990": the header's time line, which the PDF's footer repeats.
std::string asOfText(const door::LocalTime& time);

// The blanks before a text with `room` spare columns, on the page or in a cell: room / 2
// rounded to the nearest whole number, an exact half going to the even neighbour. Inline, as
// every cell of every card box is centred with it.
inline std::size_t halfToEven(std::size_t room) {
  const std::size_t k = room / 2;
  // An odd room leaves k + 0.5, which goes to the even one of k and k + 1.
  return room % 2 == 0 || k % 2 == 0 ? k : k + 1;
}
// (80 - length) / 2, whole or ending in .5: where the print utility centres a text.
double centerOffset(std::string_view text);
// The print utility's blanks: centerOffset rounded half to even, and none when negative.
std::size_t centerOffsetBlanks(std::string_view text);

}  // namespace printer
