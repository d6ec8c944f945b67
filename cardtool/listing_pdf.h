// The printed listing as a PDF: the lines pagewell writes to CARDS.TXT, from the same layout,
// set in DejaVu Sans Mono (embedded as a subset) on pages of A4 or Letter, whole blocks to a
// page, with a footer of the page number, the page count and the listing's "As of" time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "printer/listing_layout.h"

namespace cardtool {

enum class Paper { A4, Letter };

inline constexpr std::string_view kListingFontFamily = "DejaVu Sans Mono";
inline constexpr std::string_view kListingFontPackage = "fonts-dejavu-core";

// Where a page's lines stand, in points from the page's top left corner.
struct PageGeometry {
  double width = 0, height = 0;  // the paper, portrait
  double fontSize = 0;
  double column = 0;         // the advance of one column
  double pitch = 0;          // from one line's baseline to the next
  double left = 0;           // the left edge of column 1
  double firstBaseline = 0;  // of the page's first line
  double footerBaseline = 0;
  std::size_t linesPerPage = 0;  // lines of the listing, the footer apart
};

// The font's metrics at 1 point, which the geometry scales: the advance of a column, the
// ascent and descent, and how far a vertical box-drawing stroke reaches above and below its
// baseline.
struct FontMetrics {
  double advance = 0, ascent = 0, descent = 0;
  double strokeTop = 0, strokeBottom = 0;  // both positive: above and below the baseline
};

// The listing font, found through fontconfig.
struct ListingFont;
using ListingFontPtr = std::shared_ptr<const ListingFont>;

// DejaVu Sans Mono, or nothing with the reason (which font, which package has it) when
// fontconfig has no such font.
ListingFontPtr findListingFont(std::string& reason);
FontMetrics fontMetrics(const ListingFont& font);

// 10-point type, half-inch margins, the 80 columns centred across the paper and a line pitch no
// larger than the vertical stroke, so that the box borders join from line to line.
PageGeometry pageGeometry(Paper paper, const FontMetrics& metrics);

// How many blocks each page holds, for the header followed, for every listed category, by its
// head and `boxesPerCategory` card boxes. Blocks are never split; a head goes to a new page when
// its first box would not follow it on the same one. `linesPerPage` holds at least a head and a
// box.
std::vector<std::size_t> paginate(const std::vector<std::size_t>& boxesPerCategory,
                                  std::size_t linesPerPage);

// Takes the PDF's bytes as they are made; false when they could not be written, which ends
// the listing.
using PdfSink = std::function<bool(std::string_view bytes)>;

struct PdfListing;
struct PdfListingDeleter {
  void operator()(PdfListing* listing) const;
};
using PdfListingPtr = std::unique_ptr<PdfListing, PdfListingDeleter>;

// Starts the document: `pages` is the plan from paginate, `asOf` the header's time line and
// `title` (code page 437) the document's title.
PdfListingPtr startPdfListing(const ListingFont& font, const PageGeometry& geometry,
                              std::vector<std::size_t> pages, std::string asOf,
                              std::string_view title, PdfSink sink);
// Sets the next block's lines (code page 437, as the layout appended them to `bytes`), after a
// page break when the plan ends the page before it. Each page is handed to the sink as soon
// as it is finished.
void addPdfBlock(PdfListing& listing, std::string_view bytes,
                 const std::vector<printer::LineSpan>& lines);
// Ends the last page and the document. False, with the reason, when the document could not be
// made or written; a block count that differs from the plan is such a failure.
bool finishPdfListing(PdfListing& listing, std::string& reason);

// Frees what fontconfig and cairo keep for the process, once no font or listing is left.
void releaseFontCaches();

}  // namespace cardtool
