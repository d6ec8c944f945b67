#include "cardtool/output.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "door/console.h"
#include "door/text.h"

namespace cardtool {

namespace {

// What one code page 437 byte becomes in an output, as a short byte string.
struct Piece {
  std::uint8_t size = 0;
  char bytes[7] = {};
};
using PieceTable = std::array<Piece, 256>;

Piece pieceOf(std::string_view text) {
  Piece piece;
  piece.size = static_cast<std::uint8_t>(text.copy(piece.bytes, sizeof piece.bytes));
  return piece;
}

PieceTable utf8Table(bool controlGlyphs) {
  PieceTable table;
  for (int b = 0; b < 256; ++b) {
    std::string utf8;
    door::appendUtf8(utf8, door::cp437CodePoint(static_cast<unsigned char>(b), controlGlyphs));
    table[static_cast<std::size_t>(b)] = pieceOf(utf8);
  }
  return table;
}

PieceTable jsonTable() {
  PieceTable table = utf8Table(false);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 32; ++b) {
    const char escape[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
    table[static_cast<std::size_t>(b)] = pieceOf(std::string_view(escape, 6));
  }
  table['\b'] = pieceOf("\\b");
  table['\f'] = pieceOf("\\f");
  table['\n'] = pieceOf("\\n");
  table['\r'] = pieceOf("\\r");
  table['\t'] = pieceOf("\\t");
  table[127] = pieceOf("\\u007f");
  table['"'] = pieceOf("\\\"");
  table['\\'] = pieceOf("\\\\");
  return table;
}

const PieceTable& jsonPieces() {
  static const PieceTable table = jsonTable();
  return table;
}

const PieceTable& csvPieces(bool controlGlyphs) {
  static const PieceTable plain = utf8Table(false);
  static const PieceTable glyphs = utf8Table(true);
  return controlGlyphs ? glyphs : plain;
}

void appendPieces(std::string& out, std::string_view text, const PieceTable& table) {
  for (const char ch : text) {
    const Piece& piece = table[static_cast<unsigned char>(ch)];
    out.append(piece.bytes, piece.size);
  }
}

// Bytes that pass into a CSV cell or a JSON string as they are: printable ASCII, less the
// quotation mark, the comma (CSV) and the backslash (JSON).
constexpr std::uint8_t kCsvPass = 1;
constexpr std::uint8_t kJsonPass = 2;

std::array<std::uint8_t, 256> passTable() {
  std::array<std::uint8_t, 256> table{};
  for (int b = 32; b < 127; ++b) {
    if (b != '"' && b != ',') table[static_cast<std::size_t>(b)] |= kCsvPass;
    if (b != '"' && b != '\\') table[static_cast<std::size_t>(b)] |= kJsonPass;
  }
  return table;
}

const std::array<std::uint8_t, 256> kPass = passTable();

// The length of the leading run of bytes that pass as they are.
std::size_t passingRun(std::string_view text, std::uint8_t pass) {
  std::size_t n = 0;
  while (n < text.size() && (kPass[static_cast<unsigned char>(text[n])] & pass)) ++n;
  return n;
}

}  // namespace

void Output::flush() {
  console_.writeBytes(text_);
  text_.clear();
}

void Output::console(std::string_view cp437) {
  text_ += door::renderForConsole(cp437, console_.mode().charset);
}

void Output::error(std::string_view message) {
  flush();  // what came before it is seen before it
  console_.error("cardtool: " + std::string(message));
}

void appendJsonString(std::string& out, std::string_view cp437) {
  out += '"';
  const std::size_t plain = passingRun(cp437, kJsonPass);  // most texts are plain ASCII
  out.append(cp437.substr(0, plain));
  appendPieces(out, cp437.substr(plain), jsonPieces());
  out += '"';
}

void appendJsonUtf8(std::string& out, std::string_view text) {
  const PieceTable& table = jsonPieces();
  out += '"';
  while (!text.empty()) {
    const std::size_t length = door::utf8Length(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else if (length == 1) {
      const Piece& piece = table[static_cast<unsigned char>(text[0])];
      out.append(piece.bytes, piece.size);
      text.remove_prefix(1);
    } else if (length == 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
               static_cast<unsigned char>(text[1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls (U+009B begins a terminal's control sequence):
      // escaped, as the C0 ones are, so that none reaches a terminal.
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(text[1]);
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      text.remove_prefix(2);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  out += '"';
}

void appendCsvText(std::string& out, std::string_view cp437, const CsvStyle& style) {
  const std::size_t plain = passingRun(cp437, kCsvPass);  // most texts are plain ASCII
  bool quote = false;
  for (const char ch : cp437.substr(plain)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ',' || c == '"' || door::isControlByte(c)) {
      quote = true;
      break;
    }
  }
  // A spreadsheet takes a cell starting with one of these for a formula.
  const bool guard = style.safe && !cp437.empty() &&
                     std::string_view("=+-@\t\r").find(cp437[0]) != std::string_view::npos;
  if (quote) out += '"';
  if (guard) out += '\'';
  out.append(cp437.substr(0, plain));
  const PieceTable& table = csvPieces(style.controlGlyphs);
  for (const char ch : cp437.substr(plain)) {
    if (ch == '"') out += '"';
    const Piece& piece = table[static_cast<unsigned char>(ch)];
    out.append(piece.bytes, piece.size);
  }
  if (quote) out += '"';
}

std::string dateText(double date) {
  if (std::isnan(date)) return "NaN";
  if (std::isinf(date)) return date > 0 ? "Infinity" : "-Infinity";
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, date);
  return std::string(buffer, result.ptr);
}

void appendJsonDate(std::string& out, double date) {
  if (std::isfinite(date)) {
    out += dateText(date);
  } else {
    out += '"';
    out += dateText(date);
    out += '"';
  }
}

}  // namespace cardtool
