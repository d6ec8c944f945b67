// CARDS.TXT, the printable listing: a header, a section head per listed category and a framed
// box per card, code page 437 bytes with CR LF line ends, laid out for an 80-column page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "door/card_file.h"
#include "door/door_config.h"
#include "door/env.h"

namespace printer {

inline constexpr std::string_view kListingName = "CARDS.TXT";

// Lines are gathered in a large buffer and written in pieces of this size, never one call per
// line; every piece but the last starts and ends on a page boundary.
inline constexpr std::size_t kListingChunk = 1024 * 1024;

// CARDS.TXT held open from openListing to closeListing.
struct ListingWriter {
  door::Env* env = nullptr;
  std::string name;  // its on-disk spelling: an existing cards.txt keeps its own
  door::FileHandle handle = -1;
  std::uint64_t written = 0;  // bytes already handed to the file
  std::string pending;        // lines not yet written
  bool failed = false;        // a write failed: nothing more is written to the file
};

// Creates CARDS.TXT or empties it in place. A symbolic link of that name is refused, not
// followed. Failures raise door::DoorFailure.
ListingWriter openListing(door::Env& env);

// The 14 header lines, with the time and date read from the Env's clock.
void writeListingHeader(ListingWriter& listing, const door::DoorConfig& config);
// The 7 lines of a section head.
void writeCategoryHead(ListingWriter& listing, std::string_view categoryName);
// The 19 lines of a card box. Texts longer than their field are taken to the field's width,
// shorter ones padded with spaces, as the record would hold them.
void writeCardBox(ListingWriter& listing, const door::CardRecord& card);
// The same from the 602 bytes of a record as the card file holds it.
void writeCardBox(ListingWriter& listing, const unsigned char* record);
// Writes what is pending and closes the file. Failures raise door::DoorFailure.
void closeListing(ListingWriter& listing);
// After a failure elsewhere in the run: writes what is pending, so the file keeps every line
// given to it, and closes it. After a failed write of its own it only closes the file, so the
// file ends where the failure struck. Never throws; a second failure is dropped.
void abandonListing(ListingWriter& listing);

// The text behind the print utility's blanks on the 80-column page: (80 - length) / 2 rounded
// half to even. A text of 80 or more characters starts in column 1.
std::string pageCentered(std::string_view text);
// The text centered in a cell of `width` columns by the same rule, exactly `width` wide. A text
// of `width` or more fills the cell alone, cut to the cell.
std::string cellText(std::string_view text, std::size_t width);

}  // namespace printer
