#include "cardtool/listing_pdf.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <utility>

#include "door/console.h"

namespace cardtool {

namespace {

constexpr double kFontSize = 10;
constexpr double kMargin = 36;           // half an inch: inside what any printer can print
constexpr double kStrokeOverlap = 0.75;  // points: a little more than a pixel at 100 dpi
constexpr std::string_view kVerticalStroke = "\u2502";  // code page 437 byte 179

// Glyphs are handed to cairo a few lines at a time, whole lines of at least this many: cairo
// takes longer over a page's glyphs in one call than over the same glyphs in pieces, and a call
// a line costs more again.
constexpr std::size_t kGlyphsPerShow = 256;

// The PDF's bytes are handed on in pieces of this size, and at the end.
constexpr std::size_t kSinkPiece = 256 * 1024;

struct PaperSize {
  double width, height;
};

PaperSize paperSize(Paper paper) {
  return paper == Paper::A4 ? PaperSize{595.2756, 841.8898}  // 210 x 297 mm
                            : PaperSize{612, 792};           // 8.5 x 11 in
}

void setPlainOutlines(cairo_font_options_t* options) {
  // Outlines as the font draws them, at any size: no hinting, no grid-fitted advances.
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
}

std::string utf8Of(unsigned char byte) {
  std::string text;
  door::appendUtf8(text, door::cp437CodePoint(byte, true));
  return text;
}

}  // namespace

struct ListingFont {
  ListingFont() = default;
  ListingFont(const ListingFont&) = delete;
  ListingFont& operator=(const ListingFont&) = delete;
  ~ListingFont() {
    if (face != nullptr) cairo_font_face_destroy(face);
    if (pattern != nullptr) FcPatternDestroy(pattern);
  }
  FcPattern* pattern = nullptr;
  cairo_font_face_t* face = nullptr;
  std::string file;
};

namespace {

// A scaled instance of the font at `size` points, for metrics and glyph lookups.
cairo_scaled_font_t* scaledFont(const ListingFont& font, double size) {
  cairo_matrix_t fontMatrix, identity;
  cairo_matrix_init_scale(&fontMatrix, size, size);
  cairo_matrix_init_identity(&identity);
  cairo_font_options_t* options = cairo_font_options_create();
  setPlainOutlines(options);
  cairo_scaled_font_t* scaled =
      cairo_scaled_font_create(font.face, &fontMatrix, &identity, options);
  cairo_font_options_destroy(options);
  return scaled;
}

// The glyph of each code page 437 byte; glyph 0 where the font has none.
std::array<unsigned long, 256> glyphTable(cairo_scaled_font_t* scaled) {
  std::array<unsigned long, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    const std::string text = utf8Of(static_cast<unsigned char>(b));
    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    if (cairo_scaled_font_text_to_glyphs(scaled, 0, 0, text.data(), static_cast<int>(text.size()),
                                         &glyphs, &count, nullptr, nullptr,
                                         nullptr) == CAIRO_STATUS_SUCCESS &&
        count == 1)
      table[b] = glyphs[0].index;
    cairo_glyph_free(glyphs);
  }
  return table;
}

}  // namespace

ListingFontPtr findListingFont(std::string& reason) {
  const std::string family(kListingFontFamily);
  const std::string missing = "the font " + family + " cannot be found through fontconfig";
  const std::string package = "; it comes with the Debian package " +
                              std::string(kListingFontPackage) + " (apt-get install " +
                              std::string(kListingFontPackage) + ")";
  FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  if (wanted == nullptr || !FcConfigSubstitute(nullptr, wanted, FcMatchPattern)) {
    if (wanted != nullptr) FcPatternDestroy(wanted);
    reason = missing + package;
    return nullptr;
  }
  FcDefaultSubstitute(wanted);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, wanted, &result);
  FcPatternDestroy(wanted);
  auto font = std::make_shared<ListingFont>();
  font->pattern = match;
  // fontconfig answers with its nearest font whatever is asked for: only this family will do.
  FcChar8* matchedFamily = nullptr;
  FcChar8* file = nullptr;
  if (match == nullptr || result != FcResultMatch ||
      FcPatternGetString(match, FC_FAMILY, 0, &matchedFamily) != FcResultMatch ||
      family != reinterpret_cast<const char*>(matchedFamily) ||
      FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch) {
    reason = missing;
    if (matchedFamily != nullptr)
      reason += " (it offers " + std::string(reinterpret_cast<const char*>(matchedFamily)) + ")";
    reason += package;
    return nullptr;
  }
  font->file = reinterpret_cast<const char*>(file);
  font->face = cairo_ft_font_face_create_for_pattern(match);
  cairo_scaled_font_t* scaled = scaledFont(*font, kFontSize);
  if (cairo_scaled_font_status(scaled) != CAIRO_STATUS_SUCCESS) {
    cairo_scaled_font_destroy(scaled);
    reason = "the font " + family + " (" + font->file + ") cannot be loaded" + package;
    return nullptr;
  }
  const std::array<unsigned long, 256> glyphs = glyphTable(scaled);
  cairo_scaled_font_destroy(scaled);
  for (unsigned b = 0; b < 256; ++b)
    if (glyphs[b] == 0) {
      reason = "the font " + family + " (" + font->file + ") has no glyph for code page 437 byte " +
               std::to_string(b) + package;
      return nullptr;
    }
  return font;
}

FontMetrics fontMetrics(const ListingFont& font) {
  // Measured at 100 points and scaled down, so that no rounding of a small size shows.
  constexpr double kSize = 100;
  cairo_scaled_font_t* scaled = scaledFont(font, kSize);
  cairo_font_extents_t extents;
  cairo_scaled_font_extents(scaled, &extents);
  cairo_text_extents_t stroke;
  cairo_scaled_font_text_extents(scaled, std::string(kVerticalStroke).c_str(), &stroke);
  cairo_scaled_font_destroy(scaled);
  return FontMetrics{
      .advance = extents.max_x_advance / kSize,
      .ascent = extents.ascent / kSize,
      .descent = extents.descent / kSize,
      .strokeTop = -stroke.y_bearing / kSize,
      .strokeBottom = (stroke.height + stroke.y_bearing) / kSize,
  };
}

PageGeometry pageGeometry(Paper paper, const FontMetrics& metrics) {
  const PaperSize size = paperSize(paper);
  PageGeometry g;
  g.width = size.width;
  g.height = size.height;
  g.fontSize = kFontSize;
  g.column = metrics.advance * kFontSize;
  // The vertical stroke's length less an overlap, so that the strokes of consecutive lines
  // overlap by more than a pixel at 100 dpi: a rasterizer then leaves no light seam between
  // them. Never more than the font's own line height.
  g.pitch = std::min((metrics.ascent + metrics.descent) * kFontSize,
                     (metrics.strokeTop + metrics.strokeBottom) * kFontSize - kStrokeOverlap);
  g.left = (g.width - static_cast<double>(printer::kPageWidth) * g.column) / 2;
  g.firstBaseline = kMargin + metrics.ascent * kFontSize;
  g.footerBaseline = g.height - kMargin - metrics.descent * kFontSize;
  // The last listing line leaves one empty line above the footer.
  const double room = g.footerBaseline - 2 * g.pitch - g.firstBaseline;
  g.linesPerPage = room < 0 ? 0 : static_cast<std::size_t>(std::floor(room / g.pitch)) + 1;
  return g;
}

std::vector<std::size_t> paginate(const std::vector<std::size_t>& boxesPerCategory,
                                  std::size_t linesPerPage) {
  std::vector<std::size_t> pages;
  std::size_t used = 0;
  std::size_t blocks = 0;
  // A block of `height` lines that needs `needed` lines free (itself and what must follow it).
  const auto place = [&](std::size_t height, std::size_t needed) {
    if (used > 0 && used + needed > linesPerPage) {
      pages.push_back(blocks);
      used = 0;
      blocks = 0;
    }
    used += height;
    ++blocks;
  };
  place(printer::kHeaderLines, printer::kHeaderLines);
  for (const std::size_t boxes : boxesPerCategory) {
    place(printer::kCategoryHeadLines,
          printer::kCategoryHeadLines + (boxes > 0 ? printer::kCardBoxLines : 0));
    for (std::size_t i = 0; i < boxes; ++i) place(printer::kCardBoxLines, printer::kCardBoxLines);
  }
  pages.push_back(blocks);
  return pages;
}

struct PdfListing {
  PageGeometry geometry;
  std::vector<std::size_t> pages;
  std::string asOf;
  PdfSink sink;
  std::string pending;  // bytes not yet handed to the sink
  bool sinkFailed = false;
  bool abandoned = false;  // destroyed unfinished: what cairo still writes goes nowhere
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  std::array<unsigned long, 256> glyphOf{};
  std::vector<cairo_glyph_t> glyphs;  // set but not yet handed to cairo
  std::size_t page = 0;               // from 0
  std::size_t blocksOnPage = 0;
  std::size_t lineOnPage = 0;
  std::size_t blocksTotal = 0;
  bool overrun = false;  // more blocks than the plan
};

namespace {

bool handOn(PdfListing& listing) {
  if (!listing.sinkFailed && !listing.pending.empty() && !listing.sink(listing.pending))
    listing.sinkFailed = true;
  listing.pending.clear();
  return !listing.sinkFailed;
}

cairo_status_t writeToSink(void* closure, const unsigned char* data, unsigned int length) {
  auto& listing = *static_cast<PdfListing*>(closure);
  if (listing.abandoned) return CAIRO_STATUS_WRITE_ERROR;
  if (listing.sinkFailed) return CAIRO_STATUS_WRITE_ERROR;
  listing.pending.append(reinterpret_cast<const char*>(data), length);
  if (listing.pending.size() >= kSinkPiece && !handOn(listing)) return CAIRO_STATUS_WRITE_ERROR;
  return CAIRO_STATUS_SUCCESS;
}

void showGlyphs(PdfListing& listing) {
  cairo_show_glyphs(listing.cr, listing.glyphs.data(), static_cast<int>(listing.glyphs.size()));
  listing.glyphs.clear();
}

// A line's glyphs at their column places. A blank between two other characters is set, so
// that a viewer copies words with their spaces; longer runs of blanks, and the blanks that open
// or end a line, are left as gaps, which halves the glyphs of a page.
// A line too long for the paper (a configuration text past 80 columns, which CARDS.TXT keeps
// whole) is set in glyphs narrowed to fit, so that none of it lies past the right margin.
void setText(PdfListing& listing, std::string_view text, double y) {
  const PageGeometry& g = listing.geometry;
  const double room = g.width - kMargin - g.left;
  const bool narrowed = static_cast<double>(text.size()) * g.column > room;
  const double column = narrowed ? room / static_cast<double>(text.size()) : g.column;
  if (narrowed) {
    showGlyphs(listing);  // the lines before it, at the full width
    cairo_matrix_t matrix;
    cairo_matrix_init_scale(&matrix, g.fontSize * column / g.column, g.fontSize);
    cairo_set_font_matrix(listing.cr, &matrix);
  }
  for (std::size_t c = 0; c < text.size(); ++c) {
    if (text[c] == ' ' &&
        (c == 0 || c + 1 == text.size() || text[c - 1] == ' ' || text[c + 1] == ' '))
      continue;
    listing.glyphs.push_back({listing.glyphOf[static_cast<unsigned char>(text[c])],
                              g.left + static_cast<double>(c) * column, y});
  }
  if (narrowed) {
    showGlyphs(listing);
    cairo_set_font_size(listing.cr, g.fontSize);
  } else if (listing.glyphs.size() >= kGlyphsPerShow) {
    showGlyphs(listing);
  }
}

// "As of ..." under the box's left border, "Page N of M" ending under its right one.
std::string footerText(const PdfListing& listing) {
  const std::string pageText =
      "Page " + std::to_string(listing.page + 1) + " of " + std::to_string(listing.pages.size());
  std::string line(4, ' ');
  line += listing.asOf;
  const std::size_t end = 77;
  line.append(line.size() + 2 + pageText.size() <= end ? end - pageText.size() - line.size() : 2,
              ' ');
  line += pageText;
  return line;
}

void endPage(PdfListing& listing) {
  setText(listing, footerText(listing), listing.geometry.footerBaseline);
  showGlyphs(listing);
  cairo_show_page(listing.cr);
  ++listing.page;
  listing.blocksOnPage = 0;
  listing.lineOnPage = 0;
}

}  // namespace

void PdfListingDeleter::operator()(PdfListing* listing) const {
  listing->abandoned = true;
  if (listing->cr != nullptr) cairo_destroy(listing->cr);
  if (listing->surface != nullptr) cairo_surface_destroy(listing->surface);
  delete listing;
}

PdfListingPtr startPdfListing(const ListingFont& font, const PageGeometry& geometry,
                              std::vector<std::size_t> pages, std::string asOf,
                              std::string_view title, PdfSink sink) {
  PdfListingPtr listing(new PdfListing);
  listing->geometry = geometry;
  listing->pages = std::move(pages);
  listing->asOf = std::move(asOf);
  listing->sink = std::move(sink);
  listing->pending.reserve(kSinkPiece + 64 * 1024);
  listing->surface = cairo_pdf_surface_create_for_stream(writeToSink, listing.get(), geometry.width,
                                                         geometry.height);
  std::string utf8Title;
  for (const char c : title)
    door::appendUtf8(utf8Title, door::cp437CodePoint(static_cast<unsigned char>(c), false));
  cairo_pdf_surface_set_metadata(listing->surface, CAIRO_PDF_METADATA_TITLE, utf8Title.c_str());
  cairo_pdf_surface_set_metadata(listing->surface, CAIRO_PDF_METADATA_CREATOR, "cardtool");
  listing->cr = cairo_create(listing->surface);
  cairo_set_font_face(listing->cr, font.face);
  cairo_set_font_size(listing->cr, geometry.fontSize);
  cairo_font_options_t* options = cairo_font_options_create();
  setPlainOutlines(options);
  cairo_set_font_options(listing->cr, options);
  cairo_font_options_destroy(options);
  cairo_set_source_rgb(listing->cr, 0, 0, 0);
  listing->glyphOf = glyphTable(cairo_get_scaled_font(listing->cr));
  return listing;
}

void addPdfBlock(PdfListing& listing, std::string_view bytes,
                 const std::vector<printer::LineSpan>& lines) {
  if (listing.overrun || listing.sinkFailed) return;
  if (listing.page < listing.pages.size() && listing.blocksOnPage == listing.pages[listing.page])
    endPage(listing);
  if (listing.page >= listing.pages.size()) {
    listing.overrun = true;
    return;
  }
  const PageGeometry& g = listing.geometry;
  for (const printer::LineSpan& line : lines)
    setText(listing, bytes.substr(line.start, line.length),
            g.firstBaseline + static_cast<double>(listing.lineOnPage++) * g.pitch);
  ++listing.blocksOnPage;
  ++listing.blocksTotal;
}

bool finishPdfListing(PdfListing& listing, std::string& reason) {
  const std::size_t planned =
      std::accumulate(listing.pages.begin(), listing.pages.end(), std::size_t{0});
  if (listing.sinkFailed) {
    reason = "the PDF could not be written";
    return false;
  }
  if (listing.overrun || listing.blocksTotal != planned) {
    reason = "the card files changed while the listing was made (" +
             std::to_string(listing.blocksTotal) + " blocks for " + std::to_string(planned) +
             " planned)";
    return false;
  }
  endPage(listing);
  cairo_destroy(std::exchange(listing.cr, nullptr));
  cairo_surface_finish(listing.surface);
  const cairo_status_t status = cairo_surface_status(listing.surface);
  cairo_surface_destroy(std::exchange(listing.surface, nullptr));
  if (listing.sinkFailed || !handOn(listing)) {
    reason = "the PDF could not be written";
    return false;
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    reason = std::string("the PDF could not be made: ") + cairo_status_to_string(status);
    return false;
  }
  return true;
}

void releaseFontCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace cardtool
