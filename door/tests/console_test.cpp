/*
 * Checks what a Console sends to its output, its error stream and its keyboard wait, and how bytes
 * of code page 437 become text in each character set. The Console tests run against a capture, so
 * no real terminal is needed. The rendering functions and the choice of character set are called
 * directly, partly with tables of cases and partly with every byte value, to show that no control
 * character gets through.
 */
#include "door/console.h"

#include <gtest/gtest.h>

#include "door/testing/door_fixture.h"

namespace door {
namespace {

using testing::capturingConsole;
using testing::ConsoleCapture;

// The same calls for the three mode tests below, so their expected outputs differ only by what the
// mode adds or drops. "Part - SORTED" comes in three writes to show that write adds no line end of
// its own.
void screen(Console& console) {
  console.clearScreen();
  console.moveCursor(12);
  console.write("Hello");
  console.bell();
  console.endLine();
  console.write("Part");
  console.write(" - ");
  console.write("SORTED");
  console.endLine();
}

TEST(Console, TerminalModeUsesEscapeSequencesAndTheBell) {
  ConsoleCapture c;
  Console console = capturingConsole(c, {.terminal = true, .escapes = true});
  screen(console);
  EXPECT_EQ(c.out, "\x1b[H\x1b[2J\x1b[12;1HHello\a\nPart - SORTED\n");
}

// The bell depends on the terminal alone, while clearing and cursor moves also need escape
// sequences; without them both calls write nothing at all, not even a blank line.
TEST(Console, ATerminalWithoutEscapeSequencesGetsThePlainTextsAndTheBell) {
  ConsoleCapture c;
  Console console = capturingConsole(c, {.terminal = true, .escapes = false});
  screen(console);
  EXPECT_EQ(c.out, "Hello\a\nPart - SORTED\n");
}

TEST(Console, PlainModeWritesTheSameTextsOnePerLineAndNothingElse) {
  ConsoleCapture c;
  Console console = capturingConsole(c, {.terminal = false, .escapes = false});
  screen(console);
  EXPECT_EQ(c.out, "Hello\nPart - SORTED\n");
}

TEST(Console, ErrorsGoToStandardErrorAsOneLine) {
  ConsoleCapture c;
  Console console = capturingConsole(c, {.terminal = true, .escapes = true});
  console.write("on screen");
  console.error("tallyrix: CAT1.DAT: Is a directory");
  EXPECT_EQ(c.out, "on screen");  // flushed first, so the order is kept
  EXPECT_EQ(c.err, "tallyrix: CAT1.DAT: Is a directory\n");
}

// Standard error carries file names and the system's reasons, the locale's text: in a UTF-8
// locale a name is shown as it was typed, yet no control character gets through.
TEST(RenderErrorLine, TheLocalesTextPassesAndNoControlCharacter) {
  // Valid UTF-8 passes unchanged, while bytes that are not valid, or that decode to a C1 control,
  // are shown by their code page 437 glyphs. So C2 9B, which is U+009B in UTF-8, comes out as ┬¢.
  // The literal is split after \x9B because a hex escape would take the following 2 as another
  // digit.
  const struct {
    const char* what;
    std::string in, utf8;
  } cases[] = {
      {"ASCII", "tallyrix: CAT1.DAT: Is a directory", "tallyrix: CAT1.DAT: Is a directory"},
      {"a UTF-8 name", "tallyrix: caf\xC3\xA9.cfg: No such file",
       "tallyrix: café.cfg: No such file"},
      {"three and four bytes", "\xE2\x82\xAC \xF0\x9F\x93\x87", "€ 📇"},
      {"an escape in a name", "\x1b[2J.cfg", "←[2J.cfg"},
      {"a C1 control",
       "a\xC2\x9B"
       "2J",
       "a┬¢2J"},
      {"no UTF-8: the door's bytes", "\x82\xFF", "é\u00A0"},
      {"overlong and cut short", "\xC0\xAF \xE2\x82", "└» Γé"},
      {"a surrogate", "\xED\xA0\x80", "φáÇ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderErrorLine(c.in, ConsoleCharset::Utf8), c.utf8) << c.what;
    // Elsewhere a name in UTF-8 cannot be shown as typed: the bytes as the console shows them.
    for (const ConsoleCharset other : {ConsoleCharset::Cp437, ConsoleCharset::Ascii})
      EXPECT_EQ(renderErrorLine(c.in, other), renderForConsole(c.in, other)) << c.what;
  }
  // Runs all 65,536 pairs, since two bytes are enough to encode any C1 control in UTF-8.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      // The braces make a string of these two characters; parentheses would select the constructor
      // taking a count and a character.
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      for (const char ch : renderErrorLine(in, ConsoleCharset::Utf8)) {
        const auto c = static_cast<unsigned char>(ch);
        ASSERT_FALSE(c < 32 || c == 127) << a << " " << b;
      }
      // Nor any C1 control (U+0080 to U+009F: CSI, OSC, DCS and the rest).
      const std::string out = renderErrorLine(in, ConsoleCharset::Utf8);
      // U+0080 to U+009F are encoded as C2 followed by 80 to 9F, hence the search for pairs.
      // Writing i + 1 < size avoids the wrap-around that size - 1 would give on an empty string.
      for (std::size_t i = 0; i + 1 < out.size(); ++i)
        ASSERT_FALSE(static_cast<unsigned char>(out[i]) == 0xC2 &&
                     static_cast<unsigned char>(out[i + 1]) < 0xA0)
            << a << " " << b;
    }
}

// Text without a line end must be out before the wait, or a prompt would stay unseen while the
// program sits waiting. The seconds are handed on unchanged, even when the output is no terminal.
TEST(Console, WaitFlushesAndAsksTheKeyboard) {
  ConsoleCapture c;
  Console console = capturingConsole(c, {.terminal = false, .escapes = false});
  console.write("pending");
  console.waitForKey(5);
  EXPECT_EQ(c.out, "pending");
  EXPECT_EQ(c.waits, std::vector<int>{5});
}

TEST(RenderForConsole, BytesByCharacterSet) {
  struct Case {
    const char* what;
    std::string in;
    std::string utf8, raw, ascii;
  };
  // raw is the code page 437 output: bytes from 128 up pass as they are, and control bytes become
  // question marks. ASCII falls back to a near shape or the bare letter, otherwise to a question
  // mark. The string with byte 0 needs its explicit length, as the literal would otherwise end at
  // that byte.
  const std::vector<Case> cases = {
      {"ASCII passes", "Acme 1-2", "Acme 1-2", "Acme 1-2", "Acme 1-2"},
      {"frame bytes", "\xDA\xC4\xBF\xB3\xC0\xD9", "┌─┐│└┘", "\xDA\xC4\xBF\xB3\xC0\xD9", "+-+|++"},
      {"double frame and junctions", "\xC9\xCD\xBB\xBA\xC5\xCE\xC3\xB4", "╔═╗║┼╬├┤",
       "\xC9\xCD\xBB\xBA\xC5\xCE\xC3\xB4", "+-+|++++"},
      {"accented letters", "\x80\x81\x82\xA4\xE1", "Çüéñß", "\x80\x81\x82\xA4\xE1", "Cuens"},
      {"capitals and Greek", "\x8E\x90\x99\xA5\xE0\xE3", "ÄÉÖÑαπ", "\x8E\x90\x99\xA5\xE0\xE3",
       "AEONap"},
      {"shades and blocks", "\xB0\xB2\xDB\xFE", "░▓█■", "\xB0\xB2\xDB\xFE", "####"},
      {"signs without a letter", "\xA8\xAB\xF1\xF8", "¿½±°", "\xA8\xAB\xF1\xF8", "????"},
      {"last byte", "\xFF", "\u00A0", "\xFF", " "},
      {"escape from a data file", "\x1b[2J", "←[2J", "?[2J", "?[2J"},
      {"bell, tab, CR, LF", "\a\t\r\n", "•○♪◙", "????", "????"},
      {"byte 0 is a blank", std::string("a\0b", 3), "a b", "a?b", "a?b"},
      {"byte 127", "\x7F", "⌂", "?", "?"},
      {"smiley", "\x01", "☺", "?", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderForConsole(c.in, ConsoleCharset::Utf8), c.utf8) << c.what;
    EXPECT_EQ(renderForConsole(c.in, ConsoleCharset::Cp437), c.raw) << c.what;
    EXPECT_EQ(renderForConsole(c.in, ConsoleCharset::Ascii), c.ascii) << c.what;
  }
}

TEST(RenderForConsole, NoControlByteEverReachesTheConsole) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    for (const ConsoleCharset charset :
         {ConsoleCharset::Utf8, ConsoleCharset::Cp437, ConsoleCharset::Ascii}) {
      for (const char ch : renderForConsole(in, charset)) {
        // Where char is signed, bytes from 128 up are negative and would count as below 32 without
        // this cast.
        const auto c = static_cast<unsigned char>(ch);
        EXPECT_FALSE(c < 32 || c == 127)
            << "byte " << b << " charset " << static_cast<int>(charset);
      }
    }
  }
}

// One byte out for each byte in keeps columns aligned, so a frame laid out by counting bytes still
// closes at the same place.
TEST(RenderForConsole, AnAsciiConsoleGetsOneAsciiByteForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string out =
        renderForConsole(std::string(1, static_cast<char>(b)), ConsoleCharset::Ascii);
    ASSERT_EQ(out.size(), 1u) << "byte " << b;
    EXPECT_LT(static_cast<unsigned char>(out[0]), 128) << "byte " << b;
  }
}

TEST(ConsoleCharsetFor, TheInstalledCharacterSetDecides) {
  // LANG names UTF-8 on purpose: the cases expecting Cp437 or Ascii pass only if a codeset that is
  // given outweighs the variables.
  const LocaleVariables any{"", "", "en_US.UTF-8"};
  const struct {
    const char* codeset;
    ConsoleCharset expected;
  } cases[] = {
      {"UTF-8", ConsoleCharset::Utf8},           {"utf8", ConsoleCharset::Utf8},
      {"IBM437", ConsoleCharset::Cp437},         {"CP437", ConsoleCharset::Cp437},
      {"ANSI_X3.4-1968", ConsoleCharset::Ascii},  // the C locale
      {"ISO-8859-1", ConsoleCharset::Ascii},     {"ISO-8859-15", ConsoleCharset::Ascii},
  };
  for (const auto& c : cases) EXPECT_EQ(charsetFor(any, c.codeset), c.expected) << c.codeset;
}

// An empty codeset stands for a locale that is not installed. The first non-empty value then
// decides, in the order LC_ALL, LC_CTYPE, LANG, and a suffix such as @euro does not hide the
// character set.
TEST(ConsoleCharsetFor, ALocaleNotInstalledCountsByTheNameOfTheVariableThatDecides) {
  const struct {
    LocaleVariables variables;
    ConsoleCharset expected;
  } cases[] = {
      {{"", "", "de_DE.UTF-8"}, ConsoleCharset::Utf8},
      {{"", "", "de_DE.utf8@euro"}, ConsoleCharset::Utf8},
      {{"", "de_DE.UTF-8", "C"}, ConsoleCharset::Utf8},
      {{"de_DE.UTF-8", "C", "C"}, ConsoleCharset::Utf8},
      {{"C", "", "en_US.UTF-8"}, ConsoleCharset::Ascii},  // LC_ALL first
      {{"", "fr_FR.ISO-8859-1", "en_US.UTF-8"}, ConsoleCharset::Ascii},
      {{"", "", "de_DE"}, ConsoleCharset::Ascii},
      {{"", "", "en_US.IBM437"}, ConsoleCharset::Ascii},  // only an installed one is trusted
      {{"", "", ""}, ConsoleCharset::Ascii},
  };
  for (const auto& c : cases)
    EXPECT_EQ(charsetFor(c.variables, ""), c.expected)
        << c.variables.lcAll << "|" << c.variables.lcCtype << "|" << c.variables.lang;
}

// An escape byte inside written text turns into an arrow even where escape sequences are enabled;
// clearScreen and moveCursor are the calls that send real ones.
TEST(Console, DataTextsAreRenderedInBothModes) {
  for (const bool terminal : {true, false}) {
    ConsoleCapture c;
    Console console = capturingConsole(
        c, {.terminal = terminal, .escapes = terminal, .charset = ConsoleCharset::Utf8});
    console.write("Caf\x82 \x1b[31m");
    console.endLine();
    EXPECT_EQ(c.out, "Café ←[31m\n") << terminal;
  }
}

// The flag matters only for bytes 0 to 31 and 127. Byte 13, for instance, is U+000D as a control
// and U+266A, a note, as a glyph, while 0x82 is é either way.
TEST(Cp437CodePoint, ControlBytesAsThemselvesOrAsTheirGlyphs) {
  const struct {
    unsigned char byte;
    std::uint16_t asControl, asGlyph;
  } cases[] = {
      {0, 0x0000, 0x0020},    {1, 0x0001, 0x263A},    {13, 0x000D, 0x266A}, {31, 0x001F, 0x25BC},
      {127, 0x007F, 0x2302},  {32, 0x0020, 0x0020},   {'A', 'A', 'A'},      {0x82, 0x00E9, 0x00E9},
      {0xB3, 0x2502, 0x2502}, {0xFF, 0x00A0, 0x00A0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp437CodePoint(c.byte, false), c.asControl) << int(c.byte);
    EXPECT_EQ(cp437CodePoint(c.byte, true), c.asGlyph) << int(c.byte);
  }
  // The console's UTF-8 rendering is the glyph table itself.
  for (int b = 0; b < 256; ++b) {
    std::string glyph;
    appendUtf8(glyph, cp437CodePoint(static_cast<unsigned char>(b), true));
    EXPECT_EQ(renderForConsole(std::string(1, static_cast<char>(b)), ConsoleCharset::Utf8), glyph)
        << b;
  }
}

}  // namespace
}  // namespace door
