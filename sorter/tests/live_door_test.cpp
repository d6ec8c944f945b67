// tallyrix beside a live door: a door that writes a card during the sort, keeps the card file
// open or holds a lock on it never loses a write; a header count below the active cards keeps
// the cards after it in a backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "door/card_file.h"
#include "door/console.h"
#include "door/testing/door_fixture.h"
#include "door/testing/forwarding_env.h"
#include "door/text.h"
#include "sorter/sort_utility.h"

namespace sorter {
namespace {

namespace t = door::testing;

constexpr const char* kTrap = "An undetermined error has occured at Line 128.";

door::CardRecord named(const std::string& businessName, std::int16_t status = 1) {
  return t::makeCard({.status = status, .businessName = businessName});
}

// The cards a sort by business name must leave: the header's count of active cards in file
// order, ordered by name (stable), under the header with the count they make.
std::string sortedByName(const std::string& bytes) {
  std::vector<door::CardRecord> records = t::decodeCardFile(bytes);
  door::CardRecord header = records.at(0);
  std::vector<door::CardRecord> active;
  for (std::size_t i = 1; i < records.size(); ++i)
    if (records[i].status == 1 && static_cast<std::int16_t>(active.size()) < header.status)
      active.push_back(records[i]);
  std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) {
    return door::compareBytes(a.businessName, b.businessName) < 0;
  });
  header.status = static_cast<std::int16_t>(active.size());
  return t::cardFileBytes(header, active);
}

// A door of one category, "Shops", with the given card file.
struct OneCategoryDoor {
  t::ScratchDir dir;
  std::string cardPath = dir.file("CAT1.DAT");
  explicit OneCategoryDoor(const std::string& cardBytes) {
    t::writeFile(dir.file("QUORVEL.CFG"), t::configBytes("Provider", "Listing", "Info", {"Shops"}));
    t::writeFile(cardPath, cardBytes);
  }
};

std::string manyCards(int count, int headerCount) {
  std::vector<door::CardRecord> cards;
  for (int i = 0; i < count; ++i)
    cards.push_back(named("Firm " + std::to_string((i * 7919) % count)));
  return t::cardFileBytes(t::makeHeader(static_cast<std::int16_t>(headerCount)), cards);
}

struct RunOutput {
  int status = -1;
  std::string out, err;
};

RunOutput sortIn(const std::string& directory, door::Env& env) {
  t::WorkingDirectory here(directory);
  RunOutput result;
  {
    door::Console console(
        door::ConsoleMode{}, [&](std::string_view s) { result.out += s; },
        [&](std::string_view s) { result.err += s; }, nullptr);
    result.status = runSortUtility(std::string("QUORVEL.CFG 3"), env, console);
  }
  return result;
}

// What the door does to the card file, through a file of its own: opened, written, closed.
void appendAndRaiseCount(const std::string& path, const std::string& businessName) {
  std::string bytes = t::readFile(path);
  door::CardRecord header = t::decodeCardFile(bytes).at(0);
  ++header.status;
  const std::string headerBytes = t::recordBytes(header);
  const std::string card = t::recordBytes(named(businessName));
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, card.data(), card.size(), static_cast<off_t>(bytes.size())),
            static_cast<ssize_t>(card.size()));
  ASSERT_EQ(::pwrite(fd, headerBytes.data(), headerBytes.size(), 0),
            static_cast<ssize_t>(headerBytes.size()));
  ::close(fd);
}

void rewriteSecondCard(const std::string& path, const std::string& businessName) {
  const std::string card = t::recordBytes(named(businessName));
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, card.data(), card.size(), 2 * door::kRecordSize),
            static_cast<ssize_t>(card.size()));
  ::close(fd);
}

// The system's files, with the door acting once at a chosen operation of the run: on a thread
// of its own (its open of the card file waits while the run's lease is being broken), joined
// before the run next opens a file. Without a lease the door acts at once, in this thread.
class DoorActsOnce final : public t::ForwardingEnv {
 public:
  enum class When { DuringTheScan, AfterTheImageIsWritten, BetweenCensusAndSort };
  DoorActsOnce(When when, bool leases, std::function<void()> act)
      : when_(when), leases_(leases), act_(std::move(act)) {}
  ~DoorActsOnce() override {
    if (door_.joinable()) door_.join();  // the run is over: its lease is gone
  }

  int leaseTries = 0;
  bool failFlush = false;  // every flush of the directory fails

  door::Errno syncDirectory(const std::string& path) override {
    return failFlush ? EIO : inner().syncDirectory(path);
  }

  door::Errno open(const std::string& path, door::OpenMode mode,
                   door::FileHandle& handle) override {
    join();
    // The census opens the card file once; the sort's open is the second.
    if (when_ == When::BetweenCensusAndSort && path.ends_with(".DAT") && ++cardFileOpens_ == 2)
      act();
    return inner().open(path, mode, handle);
  }
  door::Errno readAt(door::FileHandle handle, std::uint64_t offset, void* buffer, std::size_t size,
                     std::size_t& got) override {
    const door::Errno error = inner().readAt(handle, offset, buffer, size, got);
    if (when_ == When::DuringTheScan && locked_) act();
    return error;
  }
  door::Errno lockFile(door::FileHandle handle, door::LockKind kind) override {
    locked_ = true;
    cardFile_ = handle;
    return inner().lockFile(handle, kind);
  }
  door::Errno takeLease(door::FileHandle handle) override {
    ++leaseTries;
    return leases_ ? inner().takeLease(handle) : EINVAL;
  }
  door::Errno leaseHeld(door::FileHandle handle, bool& held) override {
    join_ = true;
    return inner().leaseHeld(handle, held);
  }
  door::Errno sync(door::FileHandle handle) override {
    const door::Errno error = inner().sync(handle);
    if (when_ == When::AfterTheImageIsWritten && locked_) act();
    return error;
  }

 private:
  void act() {
    if (acted_) return;
    acted_ = true;
    if (!leases_ || when_ == When::BetweenCensusAndSort) return act_();
    door_ = std::thread(act_);
    // Until the door's open has begun to break the lease, the door has not yet acted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool held = true;
    while (held && std::chrono::steady_clock::now() < deadline) {
      if (inner().leaseHeld(cardFile_, held) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void join() {
    if (door_.joinable() && join_) door_.join();
  }

  When when_;
  bool leases_;
  std::function<void()> act_;
  bool acted_ = false, locked_ = false, join_ = false;
  int cardFileOpens_ = 0;
  door::FileHandle cardFile_ = -1;
  std::thread door_;
};

TEST(LiveDoor, NoCardTheDoorWritesDuringTheSortIsLost) {
  using When = DoorActsOnce::When;
  struct Case {
    const char* what;
    When when;
    bool append;  // else one card rewritten in place
  };
  const Case cases[] = {
      {"a card appended and counted between the census and the sort", When::BetweenCensusAndSort,
       true},
      {"a card appended and counted during the scan", When::DuringTheScan, true},
      {"a card rewritten in place during the scan", When::DuringTheScan, false},
      {"a card appended and counted once the new image is written", When::AfterTheImageIsWritten,
       true},
      {"a card rewritten in place once the new image is written", When::AfterTheImageIsWritten,
       false},
  };
  // 50 cards are read whole for the sort, 2000 (over 1 MiB) are gathered from the file's
  // mapping.
  for (const Case& c : cases) {
    for (const auto& [cards, leases] :
         {std::pair{50, true}, {50, false}, {2000, true}, {2000, false}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(cards) + " cards" +
                   (leases ? "" : ", no lease to be had"));
      OneCategoryDoor door(manyCards(cards, cards));
      const std::string path = door.cardPath;
      DoorActsOnce env(c.when, leases, [&, append = c.append] {
        if (append)
          appendAndRaiseCount(path, "Aardvark Books");
        else
          rewriteSecondCard(path, "Aaron Rewritten");
      });
      std::string changed;
      {
        // The door's change made on a copy gives the file the sort must end with.
        t::ScratchDir scratch;
        t::writeFile(scratch.file("CAT1.DAT"), t::readFile(path));
        if (c.append)
          appendAndRaiseCount(scratch.file("CAT1.DAT"), "Aardvark Books");
        else
          rewriteSecondCard(scratch.file("CAT1.DAT"), "Aaron Rewritten");
        changed = t::readFile(scratch.file("CAT1.DAT"));
      }
      const RunOutput run = sortIn(door.dir.path(), env);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(run.out.ends_with("Shops - SORTED\n")) << run.out;
      const std::string bytes = t::readFile(path);
      EXPECT_TRUE(bytes == sortedByName(changed)) << "the door's change is not in the sorted file";
      EXPECT_EQ(t::listDir(door.dir.path()), (std::vector<std::string>{"CAT1.DAT", "QUORVEL.CFG"}));
    }
  }
}

TEST(LiveDoor, ACardFileThatKeepsChangingIsLeftAsItIsWithTheTrap) {
  // The door rewrites a card as every new image is written: every check fails, and after the
  // last try the run stops with the card file as the door left it. Without a lease the check
  // before the rename sees it; under a lease that a file system grants blind to the door's
  // writes (it never breaks), the digest taken once the image is written does.
  class AlwaysWriting final : public t::ForwardingEnv {
   public:
    AlwaysWriting(std::string path, bool blindLease)
        : path_(std::move(path)), blindLease_(blindLease) {}
    door::Errno takeLease(door::FileHandle) override { return blindLease_ ? 0 : EINVAL; }
    door::Errno leaseHeld(door::FileHandle, bool& held) override {
      held = blindLease_;
      return 0;
    }
    door::Errno writePiecesAt(door::FileHandle handle, std::uint64_t offset,
                              const door::WritePiece* pieces, std::size_t count) override {
      rewriteSecondCard(path_, "Aaron " + std::to_string(++writes));
      return inner().writePiecesAt(handle, offset, pieces, count);
    }
    int writes = 0;

   private:
    std::string path_;
    bool blindLease_;
  };
  for (const int cards : {50, 2000}) {
    for (const bool blindLease : {false, true}) {
      SCOPED_TRACE(std::to_string(cards) + " cards" + (blindLease ? ", a blind lease" : ""));
      OneCategoryDoor door(manyCards(cards, cards));
      AlwaysWriting env(door.cardPath, blindLease);
      const RunOutput run = sortIn(door.dir.path(), env);
      EXPECT_EQ(run.status, 3);
      EXPECT_TRUE(run.out.ends_with(std::string("Shops - ") + kTrap + "\n")) << run.out;
      EXPECT_NE(run.err.find("CAT1.DAT: kept changing while it was sorted"), std::string::npos)
          << run.err;
      // One write of the image a try (50 cards), or two (2000, over 1 MiB), each rewriting.
      EXPECT_EQ(env.writes, cards == 50 ? 3 : 6);
      const auto records = t::decodeCardFile(t::readFile(door.cardPath));
      EXPECT_EQ(door::trimRight(records.at(2).businessName), "Aaron " + std::to_string(env.writes));
      EXPECT_EQ(t::listDir(door.dir.path()), (std::vector<std::string>{"CAT1.DAT", "QUORVEL.CFG"}));
    }
  }
}

TEST(LiveDoor, ACardFileCutShortUnderItsMappingIsReadAndSortedAgainNotACrash) {
  // The new image is gathered from the card file's mapping, a write's worth at a time: a file
  // cut short at the first write takes away the pages of the second write's cards (2000 cards
  // are more than one write's worth), and their gather meets a bus error, which must not end
  // the run. Cut short once the image is written, the check before the rename finds the size
  // changed. Either way the file counts as changed, and the next try sorts what it now holds.
  enum class When { AtTheFirstWrite, BeforeTheCheck };
  class CutsShort final : public t::ForwardingEnv {
   public:
    CutsShort(std::string path, When when) : path_(std::move(path)), when_(when) {}
    door::Errno takeLease(door::FileHandle) override { return EINVAL; }
    door::Errno writePiecesAt(door::FileHandle handle, std::uint64_t offset,
                              const door::WritePiece* pieces, std::size_t count) override {
      if (when_ == When::AtTheFirstWrite) cut();
      return inner().writePiecesAt(handle, offset, pieces, count);
    }
    door::Errno sync(door::FileHandle handle) override {
      const door::Errno error = inner().sync(handle);
      if (when_ == When::BeforeTheCheck) cut();
      return error;
    }
    bool cutDone = false;

   private:
    void cut() {
      if (cutDone) return;
      cutDone = true;
      // The header and the first 20 cards are left, the header still counting 2000.
      EXPECT_EQ(::truncate(path_.c_str(), static_cast<off_t>(21 * door::kRecordSize)), 0);
    }
    std::string path_;
    When when_;
  };
  for (const When when : {When::AtTheFirstWrite, When::BeforeTheCheck}) {
    SCOPED_TRACE(when == When::AtTheFirstWrite ? "at the first write" : "before the check");
    OneCategoryDoor door(manyCards(2000, 2000));
    const std::string before = t::readFile(door.cardPath);
    CutsShort env(door.cardPath, when);
    const RunOutput run = sortIn(door.dir.path(), env);
    EXPECT_TRUE(env.cutDone);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("Shops - SORTED\n")) << run.out;
    EXPECT_TRUE(t::readFile(door.cardPath) ==
                sortedByName(before.substr(0, 21 * door::kRecordSize)));
    EXPECT_EQ(t::listDir(door.dir.path()), (std::vector<std::string>{"CAT1.DAT", "QUORVEL.CFG"}));
  }
}

// --- a door that holds the card file open or locked, seen by the built tallyrix ---------

t::RunResult runTallyrix(const t::ScratchDir& dir) {
  t::RunOptions options;
  options.workingDirectory = dir.path();
  return t::runProgram(t::builtProgram("TALLYRIX"), {"QUORVEL.CFG", "3"}, options);
}

// Locks the whole file for `fd`: at once, or with F_OFD_SETLKW waiting for it.
void ofdLock(int fd, short type, int command = F_OFD_SETLK) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, command, &lock), 0) << errno;
}

TEST(LiveDoor, ACardFileTheDoorHoldsOpenOrLockedIsLeftAsItIsAfterABoundedWait) {
  struct Case {
    const char* what;
    bool lock;  // a write lock besides the open file
    const char* reason;
  };
  const Case cases[] = {
      {"held open", false,
       "CAT1.DAT: is open in another process (the door may be running); nothing changed"},
      {"write-locked", true,
       "CAT1.DAT: is locked by another process (the door may be running); nothing changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneCategoryDoor door(manyCards(40, 40));
    const std::string before = t::readFile(door.cardPath);
    const int fd = ::open(door.cardPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.lock) ofdLock(fd, F_WRLCK);
    const auto start = std::chrono::steady_clock::now();
    const t::RunResult run = runTallyrix(door.dir);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(run.exitStatus, 3) << run.err;
    EXPECT_TRUE(run.out.ends_with(std::string("Shops - ") + kTrap + "\n")) << run.out;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_GE(waited, std::chrono::milliseconds(door::kDoorWaitMilliseconds));
    EXPECT_LT(waited, std::chrono::milliseconds(door::kDoorWaitMilliseconds + 5000));
    EXPECT_TRUE(t::readFile(door.cardPath) == before);
    EXPECT_EQ(t::listDir(door.dir.path()), (std::vector<std::string>{"CAT1.DAT", "QUORVEL.CFG"}));
  }
}

TEST(LiveDoor, ALockOrOpenFileReleasedWithinTheWaitIsSortedAfterIt) {
  for (const bool lock : {false, true}) {
    SCOPED_TRACE(lock ? "write-locked" : "held open");
    OneCategoryDoor door(manyCards(40, 40));
    const std::string before = t::readFile(door.cardPath);
    const int fd = ::open(door.cardPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (lock) ofdLock(fd, F_WRLCK);
    std::jthread release([fd] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      ::close(fd);
    });
    const t::RunResult run = runTallyrix(door.dir);
    release.join();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("Shops - SORTED\n")) << run.out;
    EXPECT_TRUE(t::readFile(door.cardPath) == sortedByName(before));
  }
}

// A door that has the card file open and locks it a moment later to add a card: the sort
// waits for the door to close the file before it locks it, so the door is never held up by
// the sort's lock while the sort waits for it, and its card is sorted with the rest.
TEST(LiveDoor, ADoorAboutToLockTheFileItHasOpenFinishesBeforeTheSort) {
  OneCategoryDoor door(manyCards(40, 40));
  const int fd = ::open(door.cardPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string afterDoor;
  // A joining thread, so that a fixture that throws fails this test alone.
  std::jthread caller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ofdLock(fd, F_WRLCK, F_OFD_SETLKW);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::string card = t::recordBytes(named("Door card"));
    ASSERT_EQ(::pwrite(fd, card.data(), card.size(), st.st_size),
              static_cast<ssize_t>(card.size()));
    door::RecordBytes header;
    door::encodeStatus(41, header.data());
    ASSERT_EQ(::pwrite(fd, header.data(), 2, 0), 2);
    afterDoor = t::readFile(door.cardPath);
    ::close(fd);
  });
  const t::RunResult run = runTallyrix(door.dir);
  caller.join();
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("Shops - SORTED\n")) << run.out;
  EXPECT_TRUE(t::readFile(door.cardPath) == sortedByName(afterDoor));
}

// A reader that opens the card file once while the sort holds its lease, as pagewell's census
// or cardtool does, and waits the lease out: its open breaks the lease, and the sort reads the
// file again. The sort then lets the reader in before it takes the lease again, so that the
// reader's next try to open does not break that lease too, and the run still sorts the file.
TEST(LiveDoor, AReaderWaitingOutTheSortsLeaseDoesNotKeepTheSortFromEnding) {
  OneCategoryDoor door(manyCards(32000, 32000));
  std::atomic<bool> sorting{true};
  bool leased = false, opened = false;
  // Stopped and joined however the run ends, should the fixture throw.
  std::jthread reader([&](const std::stop_token& stop) {
    // Opens and closes the file at once, again and again, until an open finds the sort's
    // lease: that open has broken it. Then it waits the lease out as the utilities do.
    while (sorting && !stop.stop_requested()) {
      const int fd = ::open(door.cardPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        leased = errno == EAGAIN;
        break;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!leased) return;
    std::optional<door::CardFile> file =
        door::openCountedCardFile(door::systemEnv(), door.cardPath);
    opened = file.has_value();
  });
  const t::RunResult run = runTallyrix(door.dir);
  sorting = false;
  reader.join();
  ASSERT_TRUE(leased) << "no open met the sort's lease";
  EXPECT_TRUE(opened);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("Shops - SORTED\n")) << run.out;
}

// A door at work throughout runs of the built tallyrix, through files of its own, without
// locks: now and then it appends a card and raises the count, or rewrites a card in place.
// Every write it made to the card file as it then stood under its name must be in the file
// at the end, however the runs went. A write into a file already replaced can only have
// begun in the last instant before the rename (the door's open waits while the sort's lease
// is being broken): those are counted, and must be rare.
TEST(LiveDoor, ADoorWritingThroughoutRunsOfTheBuiltTallyrixLosesNoWrite) {
  OneCategoryDoor door(manyCards(20000, 20000));
  const std::string path = door.cardPath;
  std::atomic<bool> running{true};
  // Runs in a row that found the file changing at every try: the door then pauses a while
  // (a slow build's sort takes longer than the door's usual gap between writes).
  std::atomic<int> changingInARow{0};
  std::vector<std::string> written;    // the names the door's writes put in the card file
  std::atomic<std::size_t> writes{0};  // written.size(), for the runs to watch
  int late = 0;
  // Stopped and joined however the runs end, should the fixture throw.
  std::jthread writer([&](const std::stop_token& stop) {
    std::mt19937 random(5);
    for (int n = 0; running && !stop.stop_requested(); ++n) {
      const std::string name = "Door " + std::to_string(n);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) continue;
      door::RecordBytes header;
      ASSERT_EQ(::pread(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
      const std::int16_t count = door::decodeStatus(header.data());
      const std::string card = t::recordBytes(named(name));
      if (n % 2 == 0) {
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        ASSERT_EQ(::pwrite(fd, card.data(), card.size(), st.st_size),
                  static_cast<ssize_t>(card.size()));
        door::encodeStatus(static_cast<std::int16_t>(count + 1), header.data());
        ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0),
                  static_cast<ssize_t>(header.size()));
      } else {
        // A card of the file's own, never one the door wrote before.
        for (;;) {
          const off_t k = 1 + static_cast<off_t>(random() % static_cast<std::uint64_t>(count));
          door::RecordBytes old;
          ASSERT_EQ(::pread(fd, old.data(), old.size(), k * static_cast<off_t>(door::kRecordSize)),
                    static_cast<ssize_t>(old.size()));
          if (door::decodeRecord(old.data()).businessName.starts_with("Door ")) continue;
          ASSERT_EQ(
              ::pwrite(fd, card.data(), card.size(), k * static_cast<off_t>(door::kRecordSize)),
              static_cast<ssize_t>(card.size()));
          break;
        }
      }
      struct stat opened {
      }, underName{};
      ASSERT_EQ(::fstat(fd, &opened), 0);
      const bool current =
          ::stat(path.c_str(), &underName) == 0 && opened.st_ino == underName.st_ino;
      ::close(fd);
      if (current) {
        written.push_back(name);
        ++writes;
      } else {
        ++late;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
      if (changingInARow >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  int sorted = 0, changing = 0;
  // At least 20 runs, and more until the door has written 30 times: how many writes fit in 20
  // runs depends on how fast the sort is and how busy the machine.
  constexpr int kRuns = 20, kMaxRuns = 200;
  constexpr std::size_t kWrites = 30;
  int runs = 0;
  for (; runs < kRuns || (writes < kWrites && runs < kMaxRuns); ++runs) {
    const t::RunResult r = runTallyrix(door.dir);
    if (r.exitStatus == 0) {
      EXPECT_TRUE(r.out.ends_with("Shops - SORTED\n")) << r.out;
      ++sorted;
      changingInARow = 0;
    } else {
      // Each try found the card file changed, or the door holding it open for the whole wait.
      EXPECT_EQ(r.exitStatus, 3) << r.err;
      EXPECT_TRUE(r.err.find("CAT1.DAT: kept changing while it was sorted") != std::string::npos ||
                  r.err.find("CAT1.DAT: is open in another process") != std::string::npos)
          << r.err;
      ++changing;
      ++changingInARow;
    }
  }
  running = false;
  writer.join();
  const std::vector<door::CardRecord> records = t::decodeCardFile(t::readFile(path));
  std::set<std::string> active;
  for (std::size_t i = 1; i < records.size(); ++i)
    if (records[i].status == 1 && static_cast<std::int16_t>(i) <= records[0].status)
      active.insert(std::string(door::trimRight(records[i].businessName)));
  std::size_t lost = 0;
  for (const std::string& name : written) {
    const bool kept = active.count(name) != 0;
    lost += !kept;
    EXPECT_TRUE(kept) << name << " is lost";
  }
  std::cout << "[live door] " << runs << " runs of tallyrix beside a writing door: " << sorted
            << " sorted, " << changing
            << " stopped as changing; the door's writes: " << written.size() << ", lost " << lost
            << "; begun just before a rename: " << late << "\n";
  EXPECT_GT(sorted, 0);
  EXPECT_GT(written.size(), 20u);
  EXPECT_LE(late, 3 * runs / kRuns);  // rare: 3 in 20 runs
  EXPECT_EQ(t::listDir(door.dir.path()), (std::vector<std::string>{"CAT1.DAT", "QUORVEL.CFG"}));
}

// --- a header count below the active cards ------------------------------------------------

TEST(LiveDoor, ActiveCardsAfterTheCountAreKeptInABackupBeforeTheRewrite) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // backups already there, their bytes "older"
    bool links;                        // the file system gives a file a second name
    std::string backup;                // the name the old card file is kept under
    bool fat = false;  // nor unnamed files, nor a rename that refuses to replace (FAT)
  };
  const Case cases[] = {
      {"a hard link", {}, true, "CAT1.BAK"},
      {"a copy where there are no links", {}, false, "CAT1.BAK"},
      {"the next free name", {"CAT1.BAK", "cat1.ba1"}, true, "CAT1.BA2"},
      {"a copy on FAT, without links or unnamed files", {}, false, "CAT1.BAK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneCategoryDoor door(manyCards(500, 2));
    const std::string before = t::readFile(door.cardPath);
    for (const std::string& name : c.present) t::writeFile(door.dir.file(name), "older");
    class NoLinks final : public t::ForwardingEnv {
     public:
      NoLinks(bool links, bool fat) : links_(links), fat_(fat) {}
      door::Errno link(const std::string& from, const std::string& to) override {
        return links_ ? inner().link(from, to) : EPERM;
      }
      door::Errno createFile(const std::string& path, const void* bytes,
                             std::size_t size) override {
        return fat_ ? EOPNOTSUPP : inner().createFile(path, bytes, size);
      }
      door::Errno renameNoReplace(const std::string& from, const std::string& to) override {
        return fat_ ? EINVAL : inner().renameNoReplace(from, to);
      }

     private:
      bool links_, fat_;
    } env(c.links, c.fat);
    const RunOutput run = sortIn(door.dir.path(), env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("Shops - SORTED\n")) << run.out;
    // The new card file is what the count says: the two counted cards, sorted.
    EXPECT_TRUE(t::readFile(door.cardPath) == sortedByName(before));
    EXPECT_TRUE(t::readFile(door.dir.file(c.backup)) == before);
    EXPECT_NE(run.err.find("CAT1.DAT: 498 active cards lay after the header's count"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("kept as " + c.backup), std::string::npos) << run.err;
    for (const std::string& name : c.present) EXPECT_EQ(t::readFile(door.dir.file(name)), "older");
  }
}

TEST(LiveDoor, TheBuiltTallyrixKeepsCardsAfterTheCountInABackupThatIsTheOldFile) {
  OneCategoryDoor door(manyCards(500, 2));
  const std::string before = t::readFile(door.cardPath);
  struct stat old {};
  ASSERT_EQ(::stat(door.cardPath.c_str(), &old), 0);
  const t::RunResult run = runTallyrix(door.dir);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("Shops - SORTED\n")) << run.out;
  EXPECT_TRUE(t::readFile(door.cardPath) == sortedByName(before));
  EXPECT_EQ(run.err,
            "tallyrix: CAT1.DAT: 498 active cards lay after the header's count and were dropped "
            "from the sorted card file; the old card file, with them, is kept as CAT1.BAK\n");
  // A second name of the old file itself, which costs nothing.
  struct stat backup {};
  ASSERT_EQ(::stat(door.dir.file("CAT1.BAK").c_str(), &backup), 0);
  EXPECT_EQ(backup.st_ino, old.st_ino);
  EXPECT_TRUE(t::readFile(door.dir.file("CAT1.BAK")) == before);
}

TEST(LiveDoor, ABackupIsToldEvenWhenTheDirectoryCannotBeFlushedAfterTheRename) {
  // The sort's first try, and a sort again after the door changed a card in place once the
  // new image was written.
  for (const bool doorActs : {false, true}) {
    SCOPED_TRACE(doorActs ? "sorted again after the door's change" : "sorted at the first try");
    OneCategoryDoor door(manyCards(500, 2));
    std::string before = t::readFile(door.cardPath);
    DoorActsOnce env(DoorActsOnce::When::AfterTheImageIsWritten, false, [&] {
      if (doorActs) rewriteSecondCard(door.cardPath, "Aaron Rewritten");
    });
    env.failFlush = true;
    if (doorActs) {
      t::ScratchDir scratch;
      t::writeFile(scratch.file("CAT1.DAT"), before);
      rewriteSecondCard(scratch.file("CAT1.DAT"), "Aaron Rewritten");
      before = t::readFile(scratch.file("CAT1.DAT"));
    }
    const RunOutput run = sortIn(door.dir.path(), env);
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(run.out.ends_with(std::string("Shops - ") + kTrap + "\n")) << run.out;
    // Replaced for now, the old file kept as the backup: both are told.
    EXPECT_TRUE(t::readFile(door.cardPath) == sortedByName(before));
    EXPECT_TRUE(t::readFile(door.dir.file("CAT1.BAK")) == before);
    EXPECT_NE(run.err.find("CAT1.DAT: 498 active cards lay after the header's count and were "
                           "dropped from the sorted card file; the old card file, with them, is "
                           "kept as CAT1.BAK"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("CAT1.DAT: replaced by its sorted card file, but the directory could "
                           "not be flushed"),
              std::string::npos)
        << run.err;
  }
}

// Two categories whose card files are one file under two names, the first seen to change
// under its scan (its size, taken as it was opened, one record short of what the scan then
// reads): sorting it again must not break the batch's own lease on the second name, which
// would wait out the kernel's lease-break time and then find the run's own lock.
TEST(LiveDoor, ACardFileChangedUnderItsScanIsSortedAgainBeforeItsSecondNameIsOpened) {
  OneCategoryDoor door(manyCards(50, 50));
  t::writeFile(door.dir.file("QUORVEL.CFG"),
               t::configBytes("Provider", "Listing", "Info", {"Shops", "Stores"}));
  ASSERT_EQ(::link(door.cardPath.c_str(), door.dir.file("CAT2.DAT").c_str()), 0);
  class ChangedUnderTheFirstScan final : public t::ForwardingEnv {
   public:
    door::Errno lockFile(door::FileHandle handle, door::LockKind kind) override {
      locks_++;
      return inner().lockFile(handle, kind);
    }
    door::Errno statusOf(door::FileHandle handle, door::FileStatus& status) override {
      const door::Errno error = inner().statusOf(handle, status);
      if (!error && locks_ == 1 && !lied_) {
        lied_ = true;
        status.size -= door::kRecordSize;
      }
      return error;
    }

   private:
    int locks_ = 0;
    bool lied_ = false;
  } env;
  const std::string before = t::readFile(door.cardPath);
  const auto start = std::chrono::steady_clock::now();
  const RunOutput run = sortIn(door.dir.path(), env);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("Shops - SORTED\nStores - SORTED\n")) << run.out;
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(t::readFile(door.cardPath) == sortedByName(before));
}

// The end of an append torn off by a crash of the door: what of a card is there is kept.
TEST(LiveDoor, ACardCutShortAtTheEndOfTheFileIsKeptInABackupAndTold) {
  const std::string inactive(300, '\0');  // status 0
  const struct {
    const char* what;
    std::string bytes;
    std::string err;  // empty: no backup is made
  } cases[] = {
      {"inside the count", manyCards(3, 3).substr(0, 3 * door::kRecordSize + 400),
       "tallyrix: CAT1.DAT: a card cut short at the end of the file (400 of its 602 bytes) was "
       "dropped from the sorted card file; the old card file, with it, is kept as CAT1.BAK\n"},
      {"after active cards beyond the count",
       manyCards(5, 2).substr(0, 5 * door::kRecordSize + 100),
       "tallyrix: CAT1.DAT: 2 active cards after the header's count and a card cut short at the "
       "end of the file (100 of its 602 bytes) were dropped from the sorted card file; the old "
       "card file, with them, is kept as CAT1.BAK\n"},
      {"an inactive record cut short", manyCards(3, 3) + inactive, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneCategoryDoor door(c.bytes);
    const t::RunResult run = runTallyrix(door.dir);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("Shops - SORTED\n")) << run.out;
    EXPECT_TRUE(t::readFile(door.cardPath) == sortedByName(c.bytes));
    EXPECT_EQ(run.err, c.err);
    std::vector<std::string> names = {"CAT1.DAT", "QUORVEL.CFG"};
    if (!c.err.empty()) {
      EXPECT_TRUE(t::readFile(door.dir.file("CAT1.BAK")) == c.bytes);
      names.insert(names.begin(), "CAT1.BAK");
    }
    EXPECT_EQ(t::listDir(door.dir.path()), names);
  }
}

TEST(LiveDoor, ABackupThatCannotBeMadeStopsTheCategoryWithTheCardFileUntouched) {
  struct Case {
    const char* what;
    bool allNamesTaken;  // else the link fails with EIO
    const char* reason;
    bool cutShort = false;  // the card file's cards all counted, the last one cut short
  };
  const Case cases[] = {
      {"every backup name taken", true,
       "CAT1.DAT: holds active cards after its count, and every backup name from CAT1.BAK to "
       "CAT1.BA9 is taken"},
      {"every backup name taken, for a card cut short", true,
       "CAT1.DAT: ends in a card cut short, and every backup name from CAT1.BAK to CAT1.BA9 is "
       "taken",
       true},
      {"the link fails", false, "CAT1.BAK: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneCategoryDoor door(c.cutShort ? manyCards(3, 3).substr(0, 3 * door::kRecordSize + 400)
                                    : manyCards(30, 3));
    const std::string before = t::readFile(door.cardPath);
    std::vector<std::string> names = {"CAT1.DAT", "QUORVEL.CFG"};
    if (c.allNamesTaken) {
      for (const char last : std::string("K123456789")) {
        const std::string name = std::string("CAT1.BA") + last;
        t::writeFile(door.dir.file(name), "older");
        names.push_back(name);
      }
      std::sort(names.begin(), names.end());
    }
    class FailingLink final : public t::ForwardingEnv {
     public:
      door::Errno link(const std::string&, const std::string&) override { return EIO; }
    } env;
    const RunOutput run = sortIn(door.dir.path(), env);
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(run.out.ends_with(std::string("Shops - ") + kTrap + "\n")) << run.out;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_TRUE(t::readFile(door.cardPath) == before);
    EXPECT_EQ(t::listDir(door.dir.path()), names);
  }
}

}  // namespace
}  // namespace sorter
