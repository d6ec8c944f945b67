/*
 * Turns code page 437 text into bytes for a console and sends them to the output sink in order.
 * Rendered text, escape sequences and the bell gather in `pending_`, which goes out at the end of
 * a line, before a wait, before raw bytes or an error line, and when the console is destroyed.
 * Rendering replaces control bytes, so the class appends its own escapes, bell and line ends after
 * that step. Error lines take a separate path that keeps well-formed UTF-8 as it is.
 */
#include "door/console.h"

#include <array>
#include <cstdint>

#include "door/terminal.h"
#include "door/text.h"

namespace door {

namespace {

// Unicode code points of the code page 437 glyphs, control positions included.
constexpr std::array<std::uint16_t, 256> kCp437 = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
    0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// What an ASCII console shows for bytes 128-255: the frame's lines as '+', '-' and '|', a
// letter without its accent (a Greek one as its Latin look-alike), '#' for shades and blocks,
// a blank for the no-break space and '?' for the rest. One byte each keeps every column.
constexpr std::string_view kAsciiHigh =
    "CueaaaaceeeiiiAA"   // 128-143
    "EaAooouuyOUcLYPf"   // 144-159
    "aiounNao????????"   // 160-175
    "###|++++++|+++++"   // 176-191
    "++++-++++++++-++"   // 192-207
    "+++++++++++#####"   // 208-223
    "asGpSsutF?Od?fe?"   // 224-239
    "??????????????# ";  // 240-255
// Indexed by byte minus 128, so a row one character short would shift later glyphs and let byte
// 255 read past the text.
static_assert(kAsciiHigh.size() == 128);

}  // namespace

// Takes one, two or three bytes by size: 0x2502 becomes E2 94 82.
void appendUtf8(std::string& out, std::uint16_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Byte 7 gives 0x0007, or the bullet 0x2022 with `controlGlyphs`.
std::uint16_t cp437CodePoint(unsigned char byte, bool controlGlyphs) {
  return !controlGlyphs && isControlByte(byte) ? byte : kCp437[byte];
}

// Byte 179 becomes U+2502 in UTF-8, '|' in ASCII and stays 179 in code page 437. A line feed in
// the text is rendered as a control byte too, so it never breaks the line.
std::string renderForConsole(std::string_view text, ConsoleCharset charset) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Tested first, so that control bytes reach their glyphs here before the '?' branch can take
    // them.
    if (charset == ConsoleCharset::Utf8 && (c >= 128 || isControlByte(c)))
      appendUtf8(out, kCp437[c]);
    else if (isControlByte(c))
      out += '?';
    else if (c >= 128 && charset == ConsoleCharset::Ascii)
      out += kAsciiHigh[c - 128];
    else
      out += ch;
  }
  return out;
}

std::string renderErrorLine(std::string_view text, ConsoleCharset charset) {
  if (charset != ConsoleCharset::Utf8) return renderForConsole(text, charset);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = utf8Length(text);
    // U+0080 to U+009F, the C1 controls (U+009B begins a terminal's control sequence), are
    // shown byte by byte as the console shows the door's bytes, as are the C0 ones.
    const bool c1 = length == 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
                    static_cast<unsigned char>(text[1]) < 0xA0;
    // C3 A9 passes whole, while C2 9B is shown as the two glyphs U+252C and U+00A2. Setting the
    // length to 1 also guarantees that the loop advances on a malformed byte.
    if (length < 2 || c1) {
      length = 1;
      out += renderForConsole(text.substr(0, 1), charset);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

Console::Console(ConsoleMode mode, Sink out, Sink err, Waiter wait)
    : mode_(mode), out_(std::move(out)), err_(std::move(err)), wait_(std::move(wait)) {}

// Appended directly, because write() would replace the escape byte.
void Console::clearScreen() {
  if (mode_.escapes) pending_ += "\x1b[H\x1b[2J";
}

void Console::moveCursor(int row) {
  if (mode_.escapes) pending_ += "\x1b[" + std::to_string(row) + ";1H";
}

void Console::write(std::string_view text) { pending_ += renderForConsole(text, mode_.charset); }

// Earlier text is flushed first, so the raw bytes cannot overtake it.
void Console::writeBytes(std::string_view bytes) {
  flush();
  if (!bytes.empty() && out_) out_(bytes);
}

void Console::endLine() {
  pending_ += '\n';
  flush();
}

// Waits in `pending_` with the text around it, so it sounds at the next flush.
void Console::bell() {
  if (mode_.terminal) pending_ += '\a';
}

// The flush puts a prompt on the screen before the wait; with no waiter set the call returns at
// once.
void Console::waitForKey(int seconds) {
  flush();
  if (wait_) wait_(seconds);
}

// Flushing first keeps screen text ahead of the error when both streams reach one terminal. The
// line end is added after rendering, which would have replaced it.
void Console::error(std::string_view line) {
  flush();
  if (err_) err_(renderErrorLine(line, mode_.charset) + "\n");
}

// Without an output sink the pending text is dropped, so it does not pile up.
void Console::flush() {
  if (!pending_.empty() && out_) out_(pending_);
  pending_.clear();
}

Console& systemConsole() {
  // Built on the first call and destroyed at normal process exit, which flushes an unfinished
  // line.
  static Console console(
      ConsoleMode{outputIsTerminal(), terminalTakesEscapes(), localeCharset()},
      [](std::string_view bytes) { writeToOutput(bytes); },
      [](std::string_view bytes) { writeToErrors(bytes); }, waitAtKeyboard);
  return console;
}

}  // namespace door
