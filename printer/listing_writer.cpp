#include "printer/listing_writer.h"

#include <cerrno>
#include <utility>

#include "door/card_file.h"
#include "door/file_names.h"

namespace printer {

namespace {

// Writes the first `size` pending bytes and keeps the rest for the next piece.
void writePiece(ListingWriter& listing, std::size_t size) {
  if (size == 0) return;
  if (const door::Errno error =
          listing.env->writeAt(listing.handle, listing.written, listing.pending.data(), size)) {
    listing.failed = true;
    door::failOn(listing.name, error);
  }
  listing.written += size;
  listing.pending.erase(0, size);
}

void writePending(ListingWriter& listing) { writePiece(listing, listing.pending.size()); }

void writeIfFull(ListingWriter& listing) {
  if (listing.pending.size() >= kListingChunk) writePiece(listing, kListingChunk);
}

}  // namespace

ListingWriter::ListingWriter(ListingWriter&& other) noexcept
    : env(other.env),
      name(std::move(other.name)),
      handle(std::exchange(other.handle, -1)),
      written(other.written),
      reserved(other.reserved),
      pending(std::move(other.pending)),
      failed(other.failed) {}

ListingWriter::~ListingWriter() {
  if (handle < 0) return;
  bool whole = !failed;
  if (whole && !pending.empty()) {
    whole = env->writeAt(handle, written, pending.data(), pending.size()) == 0;
    if (whole) written += pending.size();
  }
  // Room reserved past the end is given back however the run ended, and after a failed write
  // the file ends with the pieces written before it, none of that write's bytes after them.
  if (!whole || reserved > written) env->resize(handle, written);
  env->close(handle);
}

ListingWriter openListing(door::Env& env) {
  ListingWriter listing;
  listing.env = &env;
  listing.name = door::workingFileName(env, std::string(kListingName));
  // Another pagewell run writing the listing now is waited for as a busy card file is.
  if (const door::Errno error = door::waitWhileBusy(
          [&] { return env.open(listing.name, door::OpenMode::CreateOrEmpty, listing.handle); })) {
    if (error == EWOULDBLOCK)
      door::refuse(listing.name,
                   "is being written by another pagewell run; this run wrote no listing");
    // The listing is never written through a link (the open refuses to follow one); say so
    // rather than "Too many levels of symbolic links".
    door::FileStatus status;
    if (error == ELOOP && env.status(listing.name, status) == 0 &&
        status.type == door::FileType::SymbolicLink)
      door::refuse(listing.name,
                   "is a symbolic link; no listing written, the link and its target are left as "
                   "they are");
    // The other entries the open refuses, said as plainly ("Too many links", "No such device
    // or address" and "Invalid argument" name no cause a sysop would look for).
    if (error != ELOOP && env.status(listing.name, status) == 0) {
      if (status.type == door::FileType::Regular && error == EMLINK)
        door::refuse(listing.name, "has " + std::to_string(status.links) +
                                       " names (hard links), and emptying it would empty them "
                                       "all; no listing written, it is left as it is");
      const char* const kind = status.type == door::FileType::Directory ? "a directory"
                               : status.type == door::FileType::Fifo    ? "a FIFO"
                               : status.type == door::FileType::Other   ? "a device or a socket"
                                                                        : nullptr;
      if (kind != nullptr)
        door::refuse(listing.name, std::string("is ") + kind +
                                       ", not a plain file; no listing written, it is left as "
                                       "it is");
    }
    door::failOn(listing.name, error);
  }
  listing.pending.reserve(kListingChunk + 4096);
  return listing;
}

void reserveListing(ListingWriter& listing, std::uint64_t moreBytes) {
  const std::uint64_t size = listing.written + listing.pending.size() + moreBytes;
  if (size <= listing.reserved) return;
  // A reservation that fails may keep what it took before it failed (ext4 does): given back
  // with the rest as the listing is closed.
  listing.reserved = size;
  if (const door::Errno error = listing.env->reserveSpace(listing.handle, size))
    door::failOn(listing.name, error);
}

void writeListingHeader(ListingWriter& listing, const door::DoorConfig& config) {
  appendListingHeader(listing.pending, config, listing.env->localTime());
  writeIfFull(listing);
}

void writeCategoryHead(ListingWriter& listing, std::string_view categoryName) {
  appendCategoryHead(listing.pending, categoryName);
  writeIfFull(listing);
}

void writeCardBox(ListingWriter& listing, const unsigned char* record) {
  appendCardBox(listing.pending, record);
  writeIfFull(listing);
}

void closeListing(ListingWriter& listing) {
  if (listing.handle < 0) return;
  writePending(listing);
  // Records not listed (deleted cards, a scan cut short) leave blocks reserved past the end.
  if (listing.reserved > listing.written) {
    if (const door::Errno error = listing.env->resize(listing.handle, listing.written))
      door::failOn(listing.name, error);
    listing.reserved = listing.written;
  }
  if (const door::Errno error = listing.env->close(std::exchange(listing.handle, -1)))
    door::failOn(listing.name, error);
}

}  // namespace printer
