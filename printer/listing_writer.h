// CARDS.TXT, the printable listing: a header, a section head per listed category and a framed
// box per card, code page 437 bytes with CR LF line ends, laid out for an 80-column page. The
// lines themselves come from the listing's layout (listing_layout.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "door/card_file.h"
#include "door/door_config.h"
#include "door/env.h"
#include "printer/listing_layout.h"

namespace printer {

inline constexpr std::string_view kListingName = "CARDS.TXT";

// Lines are gathered in a large buffer and written in pieces of this size, never one call per
// line; every piece but the last starts and ends on a page boundary.
inline constexpr std::size_t kListingChunk = 1024 * 1024;

// CARDS.TXT held open from openListing to closeListing. One left without closeListing (a
// failure elsewhere in the run) is abandoned as it goes out of scope: what is pending is
// written, so the file keeps every line given to it, blocks reserved past it are released, and
// it is closed; after a failed write of its own it is only closed, so the file ends where the
// failure struck. A second failure then is dropped.
struct ListingWriter {
  ListingWriter() = default;
  ListingWriter(ListingWriter&& other) noexcept;
  ListingWriter& operator=(ListingWriter&& other) = delete;
  ~ListingWriter();

  door::Env* env = nullptr;
  std::string name;  // its on-disk spelling: an existing cards.txt keeps its own
  door::FileHandle handle = -1;
  std::uint64_t written = 0;   // bytes already handed to the file
  std::uint64_t reserved = 0;  // the file's blocks are allocated up to here
  std::string pending;         // lines not yet written
  bool failed = false;         // a write failed: nothing more is written to the file
};

// Creates CARDS.TXT or empties it in place. A symbolic link of that name is refused, not
// followed. Failures raise door::DoorFailure.
ListingWriter openListing(door::Env& env);

// Allocates the file's blocks at once for what it has been given so far and `moreBytes` to come,
// which spares the file system allocating them a page at a time as the listing is written.
// Whatever of them the listing leaves unused is released when it is closed. Failures raise
// door::DoorFailure.
void reserveListing(ListingWriter& listing, std::uint64_t moreBytes);
// The 14 header lines, with the time and date read from the Env's clock.
void writeListingHeader(ListingWriter& listing, const door::DoorConfig& config);
// The 7 lines of a section head.
void writeCategoryHead(ListingWriter& listing, std::string_view categoryName);
// The 19 lines of a card box, from the 602 bytes of a record as the card file holds it.
void writeCardBox(ListingWriter& listing, const unsigned char* record);
// Writes what is pending, releases what was reserved past it and closes the file. Failures
// raise door::DoorFailure.
void closeListing(ListingWriter& listing);

}  // namespace printer
