/*
 * Writes a fixed door directory, one config file and three card files whose records probe
 * counting, blanks and widths, and provides the committed listing and a line splitter for checking
 * output against it. The functions share no state but depend on the same content: changing a
 * listed card also means changing the committed text.
 */
#include "printer/tests/sample_door.h"

namespace printer::testing {

using door::testing::cardFileBytes;
using door::testing::CardSpec;
using door::testing::makeCard;
using door::testing::makeHeader;
using door::testing::writeFile;

void writeSampleDoor(const door::testing::ScratchDir& dir) {
  // Position pairs each name with its file: the first goes with CAT1.DAT, the third with CAT3.DAT.
  writeFile(dir.file("QUORVEL.CFG"),
            door::testing::configBytes("Harbor Lights BBS   ", "Quorvel Notes Hall Business Cards",
                                       "(555) 010-4477",
                                       {"Restaurants", "Closed Shops", " Auto Repair"}));
  CardSpec diner;
  diner.topField1 = "Open 7 days";
  diner.topField2 = "A";
  diner.topField3 = "12345678901234567890";
  diner.businessName = "Blue Harbor Diner";
  diner.detailLine1 = "Fresh fish, chowder and pie";
  diner.cardName = "Marta Quill";
  diner.phone = "(555) 010-2233";
  diner.noteLines = {"Ask for the table by the window.", "", "   indented note",
                     std::string(72, 'N')};
  CardSpec widest;
  widest.topField1 = std::string(19, 'x');
  widest.topField2 = std::string(17, 'y');
  widest.businessName = std::string(60, 'B');
  widest.detailLine1 = std::string(50, 'D');
  widest.detailLine2 = std::string(49, 'd');
  widest.cardName = std::string(35, 'K');
  widest.noteLines = {"", "", "", "last note on line four"};
  CardSpec skipped;
  skipped.status = 2;
  skipped.businessName = "Not active";
  CardSpec pastTheCount;
  pastTheCount.businessName = "Past the header count";
  // Order matters: diner is card 1, the status-2 record is not counted, widest is card 2 and fills
  // the count, so the last card stays out.
  writeFile(dir.file("CAT1.DAT"),
            cardFileBytes(makeHeader(2), {makeCard(diner), makeCard(skipped), makeCard(widest),
                                          makeCard(pastTheCount)}));

  CardSpec closed;
  closed.businessName = "In a category at count 0";
  writeFile(dir.file("CAT2.DAT"), cardFileBytes(makeHeader(0), {makeCard(closed)}));

  CardSpec garage;
  garage.topField1 = "  Caf\x82";
  garage.topField2 = "\x84\x94\x81";
  garage.topField3 = "Mon-Fri";
  garage.businessName = "   Leading Blanks Garage";
  garage.detailLine1 = "Brakes \xfa Tyres \xfa Tune-ups";
  garage.detailLine2 = "2 Quay Road";
  garage.cardName = "  Ole Brandt";
  garage.phone = "555-0199";
  // The space after \xb3 also ends the escape; a letter a right behind it would be read as another
  // hex digit.
  garage.noteLines = {"Trailing blanks follow:          ", "\xb3 a border byte in a note"};
  CardSpec removed;
  removed.status = 0;
  removed.businessName = "Removed card";
  // The removed record comes first, so counting records instead of active cards would miss the
  // garage.
  writeFile(dir.file("CAT3.DAT"),
            cardFileBytes(makeHeader(1), {makeCard(removed), makeCard(garage)}));
}

std::string expectedSampleListing() {
  return door::testing::readFile(std::string(PRINTER_TEST_DATA) + "/expected/sample_listing.txt");
}

std::vector<std::string> listingLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Empty input gives no lines, and a final CR LF adds no empty one.
  while (start < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      // Without the break, npos + 2 would wrap to 1 and the loop would go on from there.
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    // Steps over both end bytes: in "a\r\nb", end is 1 and the next start is 3.
    start = end + 2;
  }
  return lines;
}

}  // namespace printer::testing
