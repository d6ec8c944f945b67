/*
 * Checks the record codec, access by record number, the scanner, the census and the creation of
 * whole files. The codec tests work on byte arrays in memory; the others lay out real files in a
 * scratch directory, run the code and read the bytes back with the fixture's helpers. Failures
 * come from a FaultEnv, from objects such as a directory, a FIFO or a dangling link in a card
 * file's place, or from killing a child process. The census tests run with the scratch directory
 * as working directory, because the census names its files relative to it.
 */
#include "door/card_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

#include "door/testing/door_fixture.h"
#include "door/testing/fat_mount.h"
#include "door/testing/fault_env.h"
#include "door/text.h"

namespace door {
namespace {

using testing::cardFileBytes;
using testing::fileExists;
using testing::listDir;
using testing::makeCard;
using testing::makeHeader;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// The documented layout: field name, offset, size.
struct FieldRow {
  const char* name;
  std::size_t offset, size;
};
// Rows must stay in offset order without gaps, because the first test checks that each row starts
// where the one before ends.
const FieldRow kLayout[] = {
    {"status", 0, 2},         {"cardDate", 2, 8},       {"topField1", 10, 20},
    {"topField2", 30, 20},    {"topField3", 50, 20},    {"businessName", 70, 60},
    {"detailLine1", 130, 50}, {"detailLine2", 180, 50}, {"cardName", 230, 35},
    {"spareText", 265, 35},   {"phone", 300, 14},       {"noteLines1", 314, 72},
    {"noteLines2", 386, 72},  {"noteLines3", 458, 72},  {"noteLines4", 530, 72},
};

// Gives the decoded text for a row's name. The two numbers and unknown names give an empty string,
// which matches no field's bytes, so a mistyped name fails the comparison.
std::string fieldOf(const CardRecord& r, const std::string& name) {
  if (name == "topField1") return r.topField1;
  if (name == "topField2") return r.topField2;
  if (name == "topField3") return r.topField3;
  if (name == "businessName") return r.businessName;
  if (name == "detailLine1") return r.detailLine1;
  if (name == "detailLine2") return r.detailLine2;
  if (name == "cardName") return r.cardName;
  if (name == "spareText") return r.spareText;
  if (name == "phone") return r.phone;
  if (name.starts_with("noteLines"))
    return r.noteLines[static_cast<std::size_t>(name.back() - '1')];
  return {};
}

TEST(CardRecordCodec, EveryTextFieldSitsAtItsOffset) {
  RecordBytes bytes;
  // The factor 7 is odd, so 256 neighbouring bytes are all different and a field decoded from a
  // slightly wrong offset cannot match by chance. Byte 37, for example, is 262 modulo 256, which
  // is 6.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  const CardRecord r = decodeRecord(bytes.data());
  for (const FieldRow& f : kLayout) {
    // Status and date lie below offset 10 and are numbers; the next test covers them.
    if (f.offset < 10) continue;
    const std::string expected(reinterpret_cast<const char*>(bytes.data() + f.offset), f.size);
    EXPECT_EQ(fieldOf(r, f.name), expected) << f.name;
  }
  // The layout leaves no gap and ends at the record's end.
  std::size_t end = 0;
  // The ends run 2, 10, 30 and so on up to 530 + 72 = 602.
  for (const FieldRow& f : kLayout) {
    EXPECT_EQ(f.offset, end) << f.name;
    end = f.offset + f.size;
  }
  EXPECT_EQ(end, kRecordSize);
}

TEST(CardRecordCodec, NumbersAreLittleEndianAndTheDateIsUnaligned) {
  RecordBytes bytes;
  bytes.fill(' ');
  // The two bytes differ, so a swapped order would show as 0x3412 instead of 0x1234.
  bytes[0] = 0x34;
  bytes[1] = 0x12;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(1.5);
  // Byte i of the date holds bits 8i and up. 1.5 is 0x3FF8000000000000, so record byte 9 gets 0x3F
  // and byte 8 gets 0xF8. The date starts at offset 2, which is no multiple of 8.
  for (int i = 0; i < 8; ++i)
    bytes[2 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
  CardRecord r = decodeRecord(bytes.data());
  EXPECT_EQ(r.status, 0x1234);
  EXPECT_EQ(r.cardDate, 1.5);

  bytes[0] = 0xFF;
  bytes[1] = 0xFF;
  EXPECT_EQ(decodeRecord(bytes.data()).status, -1);
  // 0x8000 is the lowest 16-bit value; together with FF FF it shows that the status is read as
  // signed.
  bytes[0] = 0x00;
  bytes[1] = 0x80;
  EXPECT_EQ(decodeRecord(bytes.data()).status, -32768);

  r.status = 1;
  r.cardDate = -2.25;
  RecordBytes out;
  encodeRecord(r, out.data());
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
  // The expected bytes come from shifts, not from a copy of the double, so the check holds
  // whatever the byte order of the machine.
  const std::uint64_t neg = std::bit_cast<std::uint64_t>(-2.25);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(out[2 + static_cast<std::size_t>(i)], static_cast<unsigned char>(neg >> (8 * i)))
        << i;
}

TEST(CardRecordCodec, RoundTripKeepsEveryByteAtEveryOffset) {
  // For each offset, a record that differs from a base record in that byte alone must come
  // back from decode and encode with exactly that byte changed.
  RecordBytes base;
  for (std::size_t i = 0; i < base.size(); ++i)
    base[i] = static_cast<unsigned char>((i * 31) ^ 0x5A);
  for (std::size_t offset = 0; offset < kRecordSize; ++offset) {
    // Zero would end a C string, 0x1B is a control character, and 0x80 and 0xFF are negative where
    // char is signed. None of them may be altered on the way. The assertion stops at the first
    // mismatch, since one broken field could otherwise report hundreds of offsets.
    for (const int value : {0x00, 0x1B, 0x7F, 0x80, 0xFF}) {
      RecordBytes in = base;
      in[offset] = static_cast<unsigned char>(value);
      RecordBytes out;
      encodeRecord(decodeRecord(in.data()), out.data());
      ASSERT_EQ(std::memcmp(in.data(), out.data(), kRecordSize), 0)
          << "offset " << offset << " value " << value;
    }
  }
}

TEST(CardRecordCodec, DatesThatAreNotNumbersKeepTheirBits) {
  // The comparison below is on bytes because values would not do: a NaN is unequal to itself, and
  // -0 equals +0. Arithmetic on the date along the way could also turn the signalling NaN into a
  // quiet one.
  const std::uint64_t patterns[] = {
      0x7FF8000000000001ull,  // quiet NaN with a payload
      0x7FF0000000000001ull,  // signalling NaN
      0xFFF8000000000000ull,  // negative NaN
      0x8000000000000000ull,  // -0
      0x7FF0000000000000ull,  // infinity
      0x0000000000000001ull,  // smallest subnormal
  };
  for (const std::uint64_t bits : patterns) {
    RecordBytes in;
    in.fill(' ');
    for (int i = 0; i < 8; ++i)
      in[2 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
    RecordBytes out;
    encodeRecord(decodeRecord(in.data()), out.data());
    EXPECT_EQ(std::memcmp(in.data(), out.data(), kRecordSize), 0) << std::hex << bits;
  }
}

TEST(CardRecordCodec, ShortTextsArePaddedAndLongOnesCut) {
  CardRecord r = newHeaderRecord();
  // Three characters in a field of 14 leave 11 blanks to add; the 40 letters below exceed their
  // field of 35 by five.
  r.phone = "555";
  r.cardName = std::string(40, 'N');
  RecordBytes out;
  encodeRecord(r, out.data());
  EXPECT_EQ(fieldText(out.data(), field::phone), "555           ");
  EXPECT_EQ(fieldText(out.data(), field::cardName), std::string(35, 'N'));
  // spareText begins at 265, right where cardName ends, so letters written past the cut would turn
  // up here.
  EXPECT_EQ(fieldText(out.data(), field::spareText), std::string(35, ' '));
}

TEST(CardRecordCodec, NewHeaderIsCountZeroDateZeroAndAllSpaces) {
  RecordBytes out;
  encodeRecord(newHeaderRecord(), out.data());
  // Ten zero bytes: a status of 0 and a date of 0.0, whose bits are all zero. The other 592 bytes
  // are blanks.
  std::string expected(2 + 8, '\0');
  expected += std::string(kRecordSize - 10, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), expected);
}

TEST(CardFileAccess, ReadsWritesAndAppendsByRecordNumber) {
  ScratchDir dir;
  const std::string path = dir.file("CAT1.DAT");
  // The file has to exist first, because opening for ReadWrite does not create it.
  writeFile(path, "");
  CardFile file = openCardFile(systemEnv(), path, CardAccess::ReadWrite);
  EXPECT_EQ(readFile(path).size(), 0u);
  CardRecord record;
  // A record past the end is an ordinary false, not a DoorFailure.
  EXPECT_FALSE(readRecord(file, 1, record));
  // Records are numbered from 1 and the header is record 1, so the first card is record 2. Writing
  // the number after the last one makes the file grow.
  writeRecord(file, 1, makeHeader(2));
  writeRecord(file, 2, makeCard({.businessName = "Alpha"}));
  writeRecord(file, 3, makeCard({.businessName = "Beta"}));
  ASSERT_TRUE(readRecord(file, 2, record));
  EXPECT_EQ(std::string(trimRight(record.businessName)), "Alpha");
  EXPECT_FALSE(readRecord(file, 4, record));
  file.close();
  EXPECT_EQ(readFile(path).size(), 3 * kRecordSize);

  // A trailing partial record is no record.
  writeFile(path, readFile(path) + std::string(100, 'x'));
  // The file now has 1806 + 100 bytes. Record 4 would start at 1806 but has just 100 of its 602
  // bytes, so it reads as absent while record 3 is unaffected.
  file = openCardFile(systemEnv(), path, CardAccess::Read);
  EXPECT_TRUE(readRecord(file, 3, record));
  EXPECT_FALSE(readRecord(file, 4, record));
  file.close();
}

TEST(CardFileAccess, AnOpenOfAMissingFileFailsAndCreatesNothing) {
  ScratchDir dir;
  // Write access is tried too, so that a mistaken open for writing cannot leave an empty card file
  // behind.
  for (const CardAccess access : {CardAccess::Read, CardAccess::ReadWrite}) {
    EXPECT_THROW(openCardFile(systemEnv(), dir.file("CAT1.DAT"), access), DoorFailure);
    EXPECT_FALSE(fileExists(dir.file("CAT1.DAT")));
  }
}

TEST(RecordScanner, ReadsEveryWholeRecordInOrderAcrossBatches) {
  // Besides no card and one card, the sizes lie just below, at and just above 256, and 600 goes
  // past it twice, so a record lost or repeated at such a boundary would show.
  for (const std::size_t records : {0u, 1u, 255u, 256u, 257u, 600u}) {
    ScratchDir dir;
    std::vector<CardRecord> cards;
    // The statuses run through 0, 1 and 2 while the header claims one card: the scanner must give
    // back all records, whatever their status and the header's count. The name holds the index,
    // which identifies the record later.
    for (std::size_t i = 0; i < records; ++i)
      cards.push_back(makeCard(
          {.status = static_cast<std::int16_t>(i % 3), .businessName = std::to_string(i)}));
    writeFile(dir.file("CAT1.DAT"), cardFileBytes(makeHeader(1), cards) + "partial");
    CardFile file = openCardFile(systemEnv(), dir.file("CAT1.DAT"), CardAccess::Read);
    RecordScanner scanner(file);
    std::int64_t number = 0;
    std::size_t seen = 0;
    // A null pointer ends the scan. The seven bytes of "partial" must not come out as a record.
    while (const unsigned char* bytes = scanner.next(number)) {
      // The first record given is number 2, since the header is passed over.
      ASSERT_EQ(number, static_cast<std::int64_t>(seen) + 2);
      EXPECT_EQ(std::string(trimRight(fieldText(bytes, field::businessName))),
                std::to_string(seen));
      ++seen;
    }
    // The checks in the loop cannot notice a scan that ends too early; this one does.
    EXPECT_EQ(seen, records);
    file.close();
  }
}

TEST(CardFileName, IsCatNDatWithoutLeadingZeros) {
  EXPECT_EQ(cardFileName(1), "CAT1.DAT");
  EXPECT_EQ(cardFileName(7), "CAT7.DAT");
  // Numbers of two digits are written out as they are, and those of one digit get no zero in
  // front.
  EXPECT_EQ(cardFileName(10), "CAT10.DAT");
  EXPECT_EQ(cardFileName(30), "CAT30.DAT");
}

// Runs the census in a scratch directory, as the utilities do: in the working directory.
class CensusTest : public ::testing::Test {
 protected:
  // The census needs no more than the number of category names here; the names themselves are
  // filler.
  static DoorConfig configWith(std::size_t categories) {
    DoorConfig config;
    for (std::size_t i = 1; i <= categories; ++i)
      config.categoryNames.push_back("Cat " + std::to_string(i));
    return config;
  }
  // Writes a header without any cards, so a count the census reports can have come from the header
  // alone.
  void writeCount(const std::string& name, std::int16_t count) {
    writeFile(dir_.file(name), cardFileBytes(makeHeader(count), {}));
  }

  // Declared before inDoor_, which needs its path. Members are destroyed in reverse order, so the
  // working directory object goes before the scratch directory does.
  ScratchDir dir_;
  testing::WorkingDirectory inDoor_{dir_.path()};
  FailureTrap trap_;
};

TEST_F(CensusTest, CreatesEveryMissingCardFileWithAHeaderOfCountZero) {
  // The arrays of the census are indexed by category number from 1, as the card file names are.
  const CategoryCensus census = takeCensus(systemEnv(), configWith(30), trap_);
  EXPECT_EQ(census.totalActive, 0);
  std::vector<std::string> expected;
  RecordBytes header;
  encodeRecord(newHeaderRecord(), header.data());
  const std::string headerBytes(reinterpret_cast<const char*>(header.data()), header.size());
  for (std::size_t i = 1; i <= 30; ++i) {
    EXPECT_EQ(census.activeCount[i], 0);
    EXPECT_EQ(census.fileSize[i], kRecordSize);
    EXPECT_EQ(census.fileName[i], cardFileName(i));
    EXPECT_EQ(readFile(dir_.file(cardFileName(i))), headerBytes) << i;
    expected.push_back(cardFileName(i));
  }
  // The order is by bytes, not by number: '.' comes before '0', so CAT1.DAT is followed by
  // CAT10.DAT, and CAT2.DAT comes after CAT19.DAT. Comparing the whole listing also shows that no
  // staged or other extra file is left.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(dir_.path()), expected);
  EXPECT_TRUE(trap_.armed());
  EXPECT_EQ(trapLine(trap_), testing::kTrapLine);
}

TEST_F(CensusTest, TakesHeaderCountsUnchangedAndSumsThemWithoutWrapping) {
  writeCount("CAT1.DAT", 5);
  // A negative count is neither raised to zero nor left out of the sum: 5 - 3 + 0 = 2.
  writeCount("CAT2.DAT", -3);
  writeCount("CAT3.DAT", 0);
  CategoryCensus census = takeCensus(systemEnv(), configWith(3), trap_);
  EXPECT_EQ(census.activeCount[1], 5);
  EXPECT_EQ(census.activeCount[2], -3);
  EXPECT_EQ(census.activeCount[3], 0);
  EXPECT_EQ(census.totalActive, 2);

  // 30 times 32767 is 983010, far beyond 16 bits, so a sum kept in the type of the counts would
  // wrap.
  for (std::size_t i = 1; i <= 30; ++i) writeCount(cardFileName(i), 32767);
  census = takeCensus(systemEnv(), configWith(30), trap_);
  EXPECT_EQ(census.totalActive, 30 * 32767);
}

TEST_F(CensusTest, ReusesACardFileWhateverTheCaseOfItsName) {
  // The other ten categories have no file and get one with count 0, so the total stays 4 + 2 = 6.
  writeCount("cat7.dat", 4);
  writeCount("Cat12.Dat", 2);
  const CategoryCensus census = takeCensus(systemEnv(), configWith(12), trap_);
  EXPECT_EQ(census.activeCount[7], 4);
  EXPECT_EQ(census.fileName[7], "cat7.dat");
  EXPECT_EQ(census.activeCount[12], 2);
  EXPECT_EQ(census.fileName[12], "Cat12.Dat");
  // Needs a scratch directory whose file system tells upper and lower case apart; there, a second
  // file beside the old one would be found here.
  EXPECT_FALSE(fileExists(dir_.file("CAT7.DAT")));
  EXPECT_FALSE(fileExists(dir_.file("CAT12.DAT")));
  EXPECT_EQ(census.totalActive, 6);
}

TEST_F(CensusTest, ExactSpellingWinsElseTheFirstInByteOrder) {
  // All four files have different counts, so the count shows which file was really read, apart
  // from the name reported.
  writeCount("cat1.dat", 1);
  writeCount("CAT1.DAT", 2);
  writeCount("cat2.DAT", 3);
  writeCount("Cat2.dat", 4);
  const CategoryCensus census = takeCensus(systemEnv(), configWith(2), trap_);
  EXPECT_EQ(census.fileName[1], "CAT1.DAT");
  EXPECT_EQ(census.activeCount[1], 2);
  EXPECT_EQ(census.fileName[2], "Cat2.dat");  // 'C' sorts before 'c'
  EXPECT_EQ(census.activeCount[2], 4);
}

TEST_F(CensusTest, AFileShorterThanOneRecordCountsZeroAndIsLeftAsItIs) {
  writeFile(dir_.file("CAT1.DAT"), "");
  // The length is given because the text contains a zero byte. Read without a size check these two
  // bytes would be a count of 5, and the next file, one byte short of a record, would give 9.
  writeFile(dir_.file("CAT2.DAT"), std::string("\x05\x00", 2));
  writeFile(dir_.file("CAT3.DAT"), cardFileBytes(makeHeader(9), {}).substr(0, kRecordSize - 1));
  const CategoryCensus census = takeCensus(systemEnv(), configWith(3), trap_);
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(census.activeCount[i], 0) << i;
  EXPECT_EQ(census.totalActive, 0);
  EXPECT_EQ(census.fileSize[1], 0u);
  EXPECT_EQ(census.fileSize[2], 2u);
  EXPECT_EQ(census.fileSize[3], kRecordSize - 1);
  EXPECT_EQ(readFile(dir_.file("CAT1.DAT")), "");
  EXPECT_EQ(readFile(dir_.file("CAT2.DAT")).size(), 2u);
  EXPECT_EQ(readFile(dir_.file("CAT3.DAT")).size(), kRecordSize - 1);
}

TEST_F(CensusTest, ACardFileItCouldNotCreateLeavesNothingBehind) {
  for (const Errno error : {ENOSPC, EIO}) {
    // A run without a fault, made to record the operations and so find the place of the creation
    // in them. The file is removed afterwards, so that the failing run starts from the same state.
    testing::FaultEnv env(systemEnv(), {.at = 0, .action = testing::FaultAction::None});
    takeCensus(env, configWith(1), trap_);
    std::filesystem::remove(dir_.file("CAT1.DAT"));
    const auto& ops = env.operations();
    const auto create =
        std::find_if(ops.begin(), ops.end(), [](const testing::OperationRecord& op) {
          return op.operation == testing::Operation::CreateFile;
        });
    ASSERT_NE(create, ops.end());
    // The plan counts from 1 and the iterator distance from 0, hence the + 1: a creation at index
    // 2 is operation 3.
    testing::FaultEnv failing(systemEnv(),
                              {.at = static_cast<std::uint64_t>(create - ops.begin() + 1),
                               .action = testing::FaultAction::Fail,
                               .error = error});
    EXPECT_THROW(takeCensus(failing, configWith(1), trap_), DoorFailure);
    EXPECT_FALSE(fileExists(dir_.file("CAT1.DAT")));
    takeCensus(systemEnv(), configWith(1), trap_);  // the next census creates it whole
    EXPECT_EQ(readFile(dir_.file("CAT1.DAT")).size(), kRecordSize);
    std::filesystem::remove(dir_.file("CAT1.DAT"));
  }
}

TEST_F(CensusTest, ZeroCategoriesTouchNothingAndLeaveTheTrapUnarmed) {
  const CategoryCensus census = takeCensus(systemEnv(), configWith(0), trap_);
  EXPECT_EQ(census.totalActive, 0);
  // The trap is armed in the tests where the census has a card file to deal with, even if that one
  // then fails; with no category there is none.
  EXPECT_FALSE(trap_.armed());
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(CensusTest, ACardFileThatCannotBeReadStopsTheCensusThere) {
  writeCount("CAT1.DAT", 2);
  // The name is taken, so the census does not create a file there, and using the directory as a
  // file gives EISDIR.
  std::filesystem::create_directory(dir_.file("CAT2.DAT"));
  try {
    takeCensus(systemEnv(), configWith(3), trap_);
    FAIL() << "the census went on";
  } catch (const DoorFailure& failure) {
    // The path is the bare name, as the census works in the current directory.
    EXPECT_EQ(failure.path, "CAT2.DAT");
    EXPECT_EQ(failure.error, EISDIR);
  }
  EXPECT_TRUE(trap_.armed());
  EXPECT_FALSE(fileExists(dir_.file("CAT3.DAT")));  // nothing after the failing step
}

TEST_F(CensusTest, ACardFileWhoseSizeCannotBeTakenStopsTheCensusAndIsClosed) {
  writeCount("CAT1.DAT", 2);
  writeCount("CAT2.DAT", 3);
  // With an operation and a path set, the plan counts matching calls alone, so 1 means the first
  // StatusOf on CAT2.DAT. CAT1.DAT passes untouched.
  testing::FaultEnv env(systemEnv(), {.at = 1,
                                      .action = testing::FaultAction::Fail,
                                      .error = EIO,
                                      .operation = testing::Operation::StatusOf,
                                      .path = "CAT2.DAT"});
  try {
    takeCensus(env, configWith(2), trap_);
    FAIL() << "the census went on";
  } catch (const DoorFailure& failure) {
    EXPECT_EQ(failure.path, "CAT2.DAT");
    EXPECT_EQ(failure.error, EIO);
  }
  // Handles opened through this Env and not closed would be counted here, so the one for CAT2.DAT
  // was released although its size could not be taken.
  EXPECT_EQ(env.openFiles(), 0u);
}

TEST_F(CensusTest, AFifoInACardFilesPlaceFailsAtOnceInsteadOfWaitingForAWriter) {
  // A blocking open for reading would wait for a writer that does not come, and the test would
  // hang instead of failing. ESPIPE is the error for positioned access to a pipe.
  ASSERT_EQ(::mkfifo(dir_.file("CAT1.DAT").c_str(), 0644), 0);
  try {
    takeCensus(systemEnv(), configWith(1), trap_);
    FAIL() << "a FIFO was taken for a card file";
  } catch (const DoorFailure& failure) {
    EXPECT_EQ(failure.error, ESPIPE);
  }
}

TEST_F(CensusTest, ADanglingLinkIsNeitherFollowedNorReplacedAndSaysSo) {
  // A check that follows links finds nothing under this name, although the link itself occupies
  // it. The census has to tell this from a missing file.
  std::filesystem::create_symlink(dir_.file("elsewhere"), dir_.file("CAT1.DAT"));
  try {
    takeCensus(systemEnv(), configWith(1), trap_);
    FAIL() << "a dangling link was taken for a missing card file";
  } catch (const DoorFailure& failure) {
    EXPECT_EQ(failure.path, "CAT1.DAT");
    EXPECT_EQ(failure.reason, "is a symbolic link to " + dir_.file("elsewhere") +
                                  ", which does not exist; no card file created, the link left "
                                  "as it is");
  }
  // Creating through the link would have made the target appear.
  EXPECT_FALSE(fileExists(dir_.file("elsewhere")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("CAT1.DAT")));
}

// Where the file system has no unnamed files the bytes are staged under CAT3.NEW and put in
// place by the first way the file system has: a rename that replaces nothing, a second name,
// or (FAT through FUSE) a rename once the name is seen to be absent. Each way gives the whole
// file, leaves no staged name, and replaces nothing that stands under the name.
TEST(CreateWholeFile, StagesAndPlacesByTheFirstWayTheFileSystemHas) {
  struct Case {
    const char* what;
    testing::FaultPlan limits;
    std::vector<std::string> placing;  // the operations after the staged file is closed
  };
  // An empty placing list marks the case where the bytes go into an unnamed file. A FaultEnv can
  // only take abilities away, so that case needs a scratch directory whose file system has unnamed
  // files. In the others the refused calls are listed too, because the FaultEnv records an
  // operation before refusing it: on FAT the rename and the link both appear before the status and
  // the plain rename that succeed.
  const Case cases[] = {
      {"unnamed files", {}, {}},
      {"no unnamed files",
       {.noUnnamedFiles = true},
       {"rename-noreplace CAT3.NEW -> CAT3.DAT", "fsync-dir ."}},
      {"no unnamed files, no rename that refuses to replace",
       {.noUnnamedFiles = true, .noRenameNoReplace = true},
       {"rename-noreplace CAT3.NEW -> CAT3.DAT", "link CAT3.NEW -> CAT3.DAT", "remove CAT3.NEW",
        "fsync-dir ."}},
      {"FAT through FUSE",
       {.noUnnamedFiles = true, .noRenameNoReplace = true, .noLinks = true},
       {"rename-noreplace CAT3.NEW -> CAT3.DAT", "link CAT3.NEW -> CAT3.DAT", "status CAT3.DAT",
        "rename CAT3.NEW -> CAT3.DAT", "fsync-dir ."}},
  };
  const std::string bytes(1000, '\xC4');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // Working inside the directory keeps the paths short and the same in each run, so the
    // descriptions can be compared as text.
    testing::WorkingDirectory inDir(dir.path());
    // A leftover under the staging name must not block a new creation or end up in the file.
    writeFile("CAT3.NEW", "left by an interrupted creation");
    testing::FaultEnv env(systemEnv(), c.limits);
    ASSERT_EQ(createWholeFile(env, "CAT3.DAT", bytes.data(), bytes.size()), 0);
    EXPECT_EQ(readFile("CAT3.DAT"), bytes);
    std::vector<std::string> ops;
    for (const testing::OperationRecord& op : env.operations()) ops.push_back(describe(op));
    if (c.placing.empty()) {
      EXPECT_EQ(ops, std::vector<std::string>{"create CAT3.DAT"});
      // Nothing is staged on this way, so the leftover is not touched and stays in the listing.
      EXPECT_EQ(listDir("."), (std::vector<std::string>{"CAT3.DAT", "CAT3.NEW"}));
    } else {
      // The attempt at an unnamed file comes first, then the leftover is removed. The fsync stands
      // before the placing, so that the final name does not come to stand for bytes a power loss
      // could still take; the directory's fsync at the end makes the name itself durable.
      std::vector<std::string> expected = {"create CAT3.DAT", "remove CAT3.NEW", "open CAT3.NEW",
                                           "write CAT3.NEW",  "fsync CAT3.NEW",  "close CAT3.NEW"};
      expected.insert(expected.end(), c.placing.begin(), c.placing.end());
      EXPECT_EQ(ops, expected);
      EXPECT_EQ(listDir("."), std::vector<std::string>{"CAT3.DAT"});
    }
    // A second creation replaces nothing, and takes its staged file away again.
    EXPECT_EQ(createWholeFile(env, "CAT3.DAT", "x", 1), EEXIST);
    EXPECT_EQ(readFile("CAT3.DAT"), bytes);
    // With unnamed files the old leftover is still there, so its absence can be asked for in the
    // staged cases alone.
    if (!c.placing.empty()) {
      EXPECT_FALSE(fileExists("CAT3.NEW"));
    }
  }
}

// On FAT through FUSE there are no unnamed files, no links and no rename that replaces
// nothing: the bytes go to CAT3.NEW first, and the file under its own name is whole or absent,
// a leftover CAT3.NEW and a kill at any moment included.
TEST(CreateWholeFile, OnFatItIsWholeOrAbsentAndNeverReplaces) {
  ScratchDir scratch;
  const std::string dir = scratch.file("fat");
  // Declared after scratch and thus destroyed before it, so the mount object is gone when the
  // directory around it is cleared away.
  testing::FatMount fat(dir, 64);
  if (!fat.mounted()) GTEST_SKIP() << "no FAT file system to run on: " << fat.whyNot();
  // The real Env, so that the refusals come from the mounted file system and not from a plan.
  Env& env = systemEnv();
  const std::string bytes(1000, '\xC4');
  writeFile(dir + "/CAT3.NEW", "left by an interrupted creation");
  ASSERT_EQ(createWholeFile(env, dir + "/CAT3.DAT", bytes.data(), bytes.size()), 0);
  EXPECT_EQ(readFile(dir + "/CAT3.DAT"), bytes);
  EXPECT_EQ(createWholeFile(env, dir + "/CAT3.DAT", "x", 1), EEXIST);
  EXPECT_EQ(readFile(dir + "/CAT3.DAT"), bytes);
  // The leftover was used up by the first creation, and the refused second one took its own staged
  // file away.
  EXPECT_EQ(testing::listDir(dir), std::vector<std::string>{"CAT3.DAT"});

  // 4 MiB, so that writing takes long enough for a kill to have a chance of landing in the middle.
  const std::string large(4u << 20, 'c');
  int absent = 0, whole = 0;
  // The wait before the kill is 2 ms plus 8 ms times the square of the attempt: 2, 10, 34 and so
  // on up to 394 ms. That spreads the kills from the start of the creation to well after it on a
  // fast machine. Each attempt has its own file name, so an earlier result cannot be mistaken for
  // a new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = dir + "/NEW" + std::to_string(attempt) + ".DAT";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the destructors and exit handlers it inherited;
    // otherwise it could take down the mount or the scratch directory that the parent still uses.
    if (child == 0) {
      createWholeFile(systemEnv(), path, large.data(), large.size());
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(2000 + attempt * attempt * 8000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for by now, so it can no longer change the file. Absent is a
    // permitted outcome, and a staged file left by the kill is not looked at.
    if (!testing::fileExists(path)) {
      ++absent;
      continue;
    }
    // A file under its final name must have the full length; a partly written one would be
    // shorter.
    EXPECT_EQ(std::filesystem::file_size(path), large.size()) << "attempt " << attempt;
    ++whole;
  }
  // How many fall on either side depends on the speed of the machine, so the numbers are printed
  // and not checked.
  std::cout << "[fat] killed creations: " << absent << " absent, " << whole << " whole\n";
}

}  // namespace
}  // namespace door
