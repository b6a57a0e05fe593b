#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "burn/Drives.h"
#include "core/WaitingQueue.h"
#include "store/SpoolCounts.h"
#include "store/SpoolFixture.h"
#include "support/LogSettings.h"
#include "support/TmpfsMount.h"

namespace vel::test {
namespace {

class StoreTest : public SpoolFixture {
 protected:
  // A closed session of user "u" holding one file of `kilobytes` KB, its
  // directory dated `age` seconds back.
  void makeClosedSession(const char* name, int kilobytes, int age) {
    TestClient client(90);
    {
      auto session = open(client, "u", name);
      upload(*session, "f", static_cast<size_t>(kilobytes) * 1024);
    }
    std::string path = sessionPath((std::string("u-") + name).c_str());
    struct utimbuf times;
    times.actime = times.modtime = time(nullptr) - age;
    utime(path.c_str(), &times);
  }
  // The entries of the spool set aside for deletion.
  int asideEntries() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(spool_)) {
      count += entry.path().filename().string().rfind(".deleting.", 0) == 0;
    }
    return count;
  }
};

// A deletion that pauses while the flag is up, and only it: the writer
// check answers "a writer is below full" to the deleting thread alone.
struct PausedDeletion {
  static inline std::atomic<pid_t> deleter{0};
  static inline std::atomic<bool> held{false};
  static inline std::atomic<int> checks{0};
  PausedDeletion() {
    held = true;
    checks = 0;
    Store::setWriterCheck([] {
      if (gettid() != deleter || !held) return false;
      checks++;
      return true;
    });
  }
  ~PausedDeletion() {
    held = false;
    Store::setWriterCheck(nullptr);
  }
};

TEST(StoreNameTest, DirectoryNamesReplaceSeparatorsAndAreCut) {
  // A name is cut at 64 characters in all. 70 letters of user are cut to 63 so that the dash still
  // fits, and the session part is lost; "u-" leaves room for 62 letters of session. A dash in the
  // user becomes "_", so the first dash ends the user part. ".." may stay, because behind "u-" it
  // is an ordinary name.
  const struct {
    std::string user, session, expected;
  } cases[] = {
      {"a-b", "x/y", "a_b-x_y"},
      {"joe", "", "joe-"},
      {":Linux-joe", "0007", ":Linux_joe-0007"},
      {std::string(70, 'u'), "s", std::string(63, 'u') + "-"},
      {"u", std::string(80, 's'), "u-" + std::string(62, 's')},
      {"u", "..", "u-.."},
      {"u\r", "a\nb\x7f\x01", "u_-a_b__"},
  };
  for (const auto& c : cases) {
    // The returned String belongs to the caller.
    std::unique_ptr<String> name(Store::sessionDirectoryName(c.user.c_str(), c.session.c_str()));
    EXPECT_EQ(c.expected, name->c_str()) << c.user << " / " << c.session;
  }
}

TEST_F(StoreTest, ImageFilesInTheSpoolLowerTheLimitWithoutOverflow) {
  limits_.imageOnTheFly = false;
  limits_.imageFiles = {spool_ + "/image"};
  // In 64 bits: a 10 TB spool holds 5 TB besides a 5 TB image.
  const struct {
    int inSpoolDir, perSession;
    long long expected;
  } cases[] = {{1000, 100, 900 * 1024}, {10000000, 5000000, 5000000LL * 1024}, {100, 3000000, -2999900LL * 1024}};
  for (const auto& c : cases) {
    limits_.maxMBytesInSpoolDir = c.inSpoolDir;
    limits_.maxMBytesPerSession = c.perSession;
    store_.reset();
    EXPECT_EQ(c.expected, store().getMaxSizeInKBytes()) << c.inSpoolDir << " / " << c.perSession;
  }
  store_.reset();
}

// Sessions of a full BD-R (25 GB), a dual-layer BD (50 GB) and one of
// 2.5 TB, as their info files tell them, in a spool of 4 TB: a new store
// counts them all in 64 bits, and each session's info reads back whole.
TEST_F(StoreTest, SessionsOfBDSizesInASpoolBeyondTwoTerabytes) {
  limits_.maxMBytesInSpoolDir = 4000000;
  limits_.maxMBytesPerSession = 3000000;
  const struct {
    const char* name;
    long long kilobytes;
  } sessions[] = {{"bd25", 25025314816LL / 1024}, {"bd50", 50050629632LL / 1024}, {"huge", 2500000000LL}};
  long long total = 0;
  for (const auto& s : sessions) {
    makeClosedSession(s.name, 1, 0);
    writeFile(sessionPath((std::string("u-") + s.name).c_str()) + "/Velserver.info",
              "sizeInKBytes=" + std::to_string(s.kilobytes) + "\nfiles=1\ntracks=1\n");
    total += s.kilobytes;
  }
  store_.reset();
  EXPECT_EQ(store().getSizeInKBytes(), total);
  EXPECT_EQ(store().getMaxSizeInKBytes(), 4000000LL * 1024);
  for (const auto& s : sessions) {
    int files = 0, tracks = 0;
    long long size = 0;
    store().getSessionInfo("u", s.name, files, tracks, size);
    EXPECT_EQ(size, s.kilobytes) << s.name;
    EXPECT_EQ(files, 1) << s.name;
  }
  store_.reset();
}

TEST_F(StoreTest, WritesAreChargedInKilobytesRoundedUp) {
  TestClient client(1);
  auto session = open(client, "u", "s");
  FILE* file = tmpfile();
  // Rounding is done for each write, not for the sum: the four writes charge 1 + 1 + 2 + 0 = 4 KB,
  // although their 2050 bytes together would round up to 3.
  const struct {
    int bytes, kilobytes;
  } cases[] = {{1, 1}, {1024, 1}, {1025, 2}, {0, 0}};
  std::string data(2048, 'd');
  for (const auto& c : cases) {
    int before = store().getSizeInKBytes();
    store().write(data.data(), c.bytes, fileno(file));
    EXPECT_EQ(c.kilobytes, store().getSizeInKBytes() - before) << c.bytes << " bytes";
  }
  // The file offset shows that the bytes really arrived, not just their charge.
  EXPECT_EQ(1 + 1024 + 1025, lseek(fileno(file), 0, SEEK_CUR));
  EXPECT_EQ("bad file descriptor", errorOf([&] { store().write(data.data(), 10, 9999); }));
  fclose(file);
}

TEST_F(StoreTest, SameNameTwiceIsRefusedAndLeavesTheFirstUntouched) {
  TestClient first(1), second(2);
  auto session = open(first, "a-b", "x/y");
  upload(*session, "keep", 10);
  // open() asks for a fresh session by default, which would replace a closed one; an open one has
  // to win over that.
  EXPECT_EQ("The session ID is already active.", errorOf([&] { open(second, "a-b", "x/y"); }));
  // The refused connection must give up its place in the queue, or it would hold a slot for good.
  // Positions count from 0.
  EXPECT_EQ(1, store().getSessionQueue()->count());
  EXPECT_EQ(0, store().getSessionQueue()->position(1));
  EXPECT_TRUE(fileExists(sessionPath("a_b-x_y") + "/track001/keep"));
  EXPECT_EQ(1, store().getOpenSessions());
}

TEST_F(StoreTest, FreshSessionReplacesAClosedOneAndReopeningKeepsIt) {
  makeClosedSession("s", 20, 0);
  EXPECT_EQ(1, store().getSessionsTotal());
  EXPECT_EQ(20, store().getSizeInKBytes());
  TestClient client(1);
  {
    // Without `fresh`, the file count and size of the closed session are taken over, and the store
    // must not count them a second time.
    auto reopened = open(client, "u", "s", false);
    EXPECT_EQ(1, reopened->getFiles());
    EXPECT_EQ(20, reopened->getSizeInKBytes());
  }
  EXPECT_EQ(1, store().getSessionsTotal());
  EXPECT_EQ(20, store().getSizeInKBytes());
  {
    // The old 20 KB and the track directory go, while the total stays at 1 because the new session
    // takes the place of the old.
    auto fresh = open(client, "u", "s", true);
    EXPECT_EQ(0, fresh->getFiles());
    EXPECT_FALSE(fileExists(sessionPath("u-s") + "/track001"));
  }
  EXPECT_EQ(1, store().getSessionsTotal());
  EXPECT_EQ(0, store().getSizeInKBytes());
}

TEST_F(StoreTest, EntriesWithoutInfoFileAreNeverSessions) {
  mkdir((spool_ + "/u-plain").c_str(), 0700);
  writeFile(spool_ + "/u-file", "x");
  writeFile(spool_ + "/u-plain/data", "keep");
  makeClosedSession("real", 1, 100);
  store_.reset();  // counted afresh from the directory
  EXPECT_EQ(1, store().getSessionsTotal());
  EXPECT_EQ(1, store().getSizeInKBytes());

  String* names[10];
  int count = store().listSessions("u", names, 10);
  ASSERT_EQ(1, count);
  EXPECT_STREQ("real", names[0]->c_str());
  delete names[0];

  TestClient client(1);
  EXPECT_EQ("Cannot get session directory.", errorOf([&] { open(client, "u", "plain"); }));
  EXPECT_EQ("Cannot get session directory.", errorOf([&] { open(client, "u", "file"); }));
  EXPECT_EQ(0, store().getSessionQueue()->count());

  // Clean-up with nothing closed but non-sessions left: they survive.
  store().remove("u-real");
  limits_.maxMBytesInSpoolDir = 0;
  store_.reset();
  auto session = open(client, "u", "s");
  EXPECT_EQ("out of disk space", errorOf([&] { upload(*session, "f", 10); }));
  EXPECT_EQ("keep", readFile(spool_ + "/u-plain/data"));
  EXPECT_TRUE(fileExists(spool_ + "/u-file"));
}

TEST_F(StoreTest, ListingAndInfoBelongToTheUser) {
  TestClient client(1);
  {
    auto session = open(client, "a-b", "x/y");
    upload(*session, "one", 1);
    upload(*session, "two", 1);
  }
  makeClosedSession("other", 1, 0);
  String* names[10];
  int count = store().listSessions("a-b", names, 10);
  ASSERT_EQ(1, count);
  EXPECT_STREQ("x_y", names[0]->c_str());
  delete names[0];
  EXPECT_EQ(0, store().listSessions("a-b", names, 0));

  int files = -1, tracks = -1;
  long long size = -1;
  store().getSessionInfo("a-b", "x/y", files, tracks, size);
  EXPECT_EQ(2, files);
  EXPECT_EQ(1, tracks);
  EXPECT_EQ(2, size);
  store().getSessionInfo("a-b", "missing", files, tracks, size);
  EXPECT_EQ(0, files + tracks + size);
}

// New limits handed to a store in use reach its sessions (their size limit
// and removeSessions); the spool keeps the limits it was built with.
TEST_F(StoreTest, NewLimitsReachTheSessionsWhileTheSpoolKeepsItsOwn) {
  TestClient client(1);
  auto session = open(client, "u", "s");
  long long spoolLimit = store().getMaxSizeInKBytes();
  limits_.maxMBytesPerSession = 1;
  limits_.maxMBytesInSpoolDir = 1;
  limits_.removeSessions = true;
  store().applyLimits(limits_);
  EXPECT_EQ(1, store().maxMBytesPerSession());
  EXPECT_EQ(spoolLimit, store().getMaxSizeInKBytes());
  FILE* in = uploadStream(std::string(1048577, 'x'));
  EXPECT_EQ("session to big", errorOf([&] { session->putFile(in, "big", 1048577, -1, 0); }));
  fclose(in);
  upload(*session, "fits", 1048576);
  session.reset();
  EXPECT_FALSE(fileExists(sessionPath("u-s")));

  limits_.removeSessions = false;
  store().applyLimits(limits_);
  open(client, "u", "kept").reset();
  EXPECT_TRUE(fileExists(sessionPath("u-kept")));
}

TEST_F(StoreTest, CleanUpDeletesClosedSessionsOldestFirst) {
  makeClosedSession("old", 300, 300);
  makeClosedSession("mid", 300, 200);
  makeClosedSession("new", 300, 100);
  // Reopening the oldest makes it the newest.
  TestClient client(1);
  open(client, "u", "old", false).reset();
  limits_.maxMBytesInSpoolDir = 1;  // 1024 KB
  store_.reset();
  EXPECT_EQ(900, store().getSizeInKBytes());

  auto active = open(client, "u", "active");
  upload(*active, "a", 200 * 1024);  // 1100 KB: "mid" goes
  EXPECT_FALSE(fileExists(sessionPath("u-mid")));
  EXPECT_TRUE(fileExists(sessionPath("u-new")));
  EXPECT_TRUE(fileExists(sessionPath("u-old")));
  EXPECT_EQ(800, store().getSizeInKBytes());
  upload(*active, "b", 300 * 1024);  // then "new"
  EXPECT_FALSE(fileExists(sessionPath("u-new")));
  EXPECT_TRUE(fileExists(sessionPath("u-old")));
  upload(*active, "c", 300 * 1024);  // and last the reopened one
  EXPECT_FALSE(fileExists(sessionPath("u-old")));
  EXPECT_EQ(800, store().getSizeInKBytes());
  EXPECT_EQ(1, store().getSessionsTotal());

  // Only open sessions left: the write fails and nothing open is touched.
  FILE* in = uploadStream(std::string(300 * 1024, 'x'));
  EXPECT_EQ("out of disk space", errorOf([&] { active->putFile(in, "d", 300 * 1024, -1, 0); }));
  EXPECT_EQ("NEXT\n", restOf(in));
  fclose(in);
  EXPECT_EQ(std::string(300 * 1024, 'u'), readFile(sessionPath("u-active") + "/track001/c"));
}

// Makes `path` immutable (even root cannot delete it) until the object
// goes; `made` is false where the file system does not allow it.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    int flags = 0;
    // The present flags are read first so that setting them adds one bit and keeps the others; if
    // reading fails, nothing is set.
    made = fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_IMMUTABLE_FL, ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  // The flag must be cleared again, or the file and the directories above it could not be deleted
  // after the test.
  ~Immutable() {
    int flags = 0;
    if (made && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool made = false;

 private:
  int fd_;
};

TEST_F(StoreTest, ASessionThatCannotBeDeletedMakesNoRoomAndStaysCounted) {
  makeClosedSession("stuck", 300, 300);
  Immutable stuck(sessionPath("u-stuck") + "/Velserver.info");
  if (!stuck.made) GTEST_SKIP() << "no immutable files here";
  limits_.maxMBytesInSpoolDir = 1;  // 1024 KB
  store_.reset();
  TestClient client(1);
  auto active = open(client, "u", "active");
  FILE* in = uploadStream(std::string(800 * 1024, 'x'));
  EXPECT_EQ("out of disk space", errorOf([&] { active->putFile(in, "a", 800 * 1024, -1, 0); }));
  EXPECT_EQ("NEXT\n", restOf(in));
  fclose(in);
  EXPECT_EQ(2, store().getSessionsTotal());
  // The stuck 300 KB stay counted; the failed upload left neither its
  // file nor its charge.
  EXPECT_EQ(300, store().getSizeInKBytes());
  EXPECT_EQ(0, active->getSizeInKBytes());
  EXPECT_EQ(0, active->getFiles());
  EXPECT_FALSE(fileExists(std::string(active->getDirectory()) + "/track001/a"));
  active.reset();
  TestClient other(2);
  EXPECT_EQ("Cannot get session directory.", errorOf([&] { open(other, "u", "stuck"); }));
  EXPECT_EQ(0, store().getSessionQueue()->count());
}

// The spool on a file system of its own, so that other programs writing to
// or deleting from the machine's disk meanwhile cannot move the room.
TEST_F(StoreTest, WritesStopWhereTheReserveWouldBeCrossed) {
  TmpfsMount fileSystem(spool_, 256);
  if (!fileSystem.mounted()) GTEST_SKIP() << "mounting a private file system for the spool needs root";
  // Leave about 64 MB above the reserve on the spool's file system.
  struct statfs fs;
  ASSERT_EQ(0, statfs(spool_.c_str(), &fs));
  long long availableMB = static_cast<long long>(fs.f_bavail) * fs.f_bsize >> 20;
  ASSERT_GE(availableMB, 200);
  makeClosedSession("closed", 1, 100);
  limits_.reservedMBytes = static_cast<int>(availableMB - 64);
  store_.reset();

  TestClient client(1);
  auto session = open(client, "u", "s");
  const std::string megabyte(1 << 20, 'm');
  int stored = 0;
  std::string error;
  while (stored < 160 && error.empty()) {
    FILE* in = uploadStream(megabyte);
    char name[16];
    snprintf(name, sizeof name, "f%d", stored);
    error = errorOf([&] { session->putFile(in, name, 1 << 20, -1, 0); });
    EXPECT_EQ("NEXT\n", restOf(in));
    fclose(in);
    if (error.empty()) stored++;
  }
  EXPECT_EQ("out of disk space", error);
  EXPECT_GE(stored, 40) << "refused while there was room";
  EXPECT_LE(stored, 72) << "went on past the reserve";
  EXPECT_FALSE(fileExists(sessionPath("u-closed"))) << "clean-up deletes the closed session first";
}

// A deletion sets the session aside and settles the counts under the
// lock, and deletes the files outside it: while it is held up, another
// connection opens and uploads, and the deleted name is free at once.
TEST_F(StoreTest, ADeletionUnderWayHoldsBackNoUpload) {
  makeClosedSession("big", 3000, 10);
  makeClosedSession("kept", 10, 10);
  store_.reset();
  EXPECT_EQ(3010, store().getSizeInKBytes());
  PausedDeletion pause;
  std::thread remover([&] {
    PausedDeletion::deleter = gettid();
    store().remove("u-big");
  });
  ASSERT_TRUE(waitUntil([] { return PausedDeletion::checks >= 1; }, kServerWaitMs));
  EXPECT_FALSE(fileExists(sessionPath("u-big")));
  EXPECT_EQ(1, asideEntries());
  EXPECT_EQ(1, store().getSessionsTotal());
  EXPECT_EQ(10, store().getSizeInKBytes());
  std::atomic<bool> uploaded{false};
  std::thread uploader([&] {
    TestClient two(2), three(3);
    auto other = open(two, "u", "other");
    upload(*other, "f", 5000);
    auto again = open(three, "u", "big");
    upload(*again, "g", 1000);
    uploaded = true;
  });
  bool went = waitUntil([&] { return uploaded.load(); }, kServerWaitMs);
  EXPECT_TRUE(went) << "the uploads waited for the deletion";
  EXPECT_EQ(1, asideEntries()) << "the deletion went on while it was held";
  PausedDeletion::held = false;
  remover.join();
  uploader.join();
  EXPECT_EQ(0, asideEntries());
  EXPECT_EQ(3, store().getSessionsTotal());
  EXPECT_EQ(10 + 5 + 1, store().getSizeInKBytes());
  EXPECT_EQ(std::string(1000, 'u'), readFile(sessionPath("u-big") + "/track001/g"));
}

// Until a deletion ends, its blocks are not free: a write that needs them
// waits for it instead of deleting the next closed session, and goes on
// once it has ended.
TEST_F(StoreTest, ARoomCheckWaitsForADeletionUnderWay) {
  TmpfsMount fileSystem(spool_, 256);
  if (!fileSystem.mounted()) GTEST_SKIP() << "mounting a private file system for the spool needs root";
  makeClosedSession("old", 8 * 1024, 300);
  makeClosedSession("victim", 40 * 1024, 100);
  struct statfs fs;
  ASSERT_EQ(0, statfs(spool_.c_str(), &fs));
  long long availableMB = static_cast<long long>(fs.f_bavail) * fs.f_bsize >> 20;
  ASSERT_GE(availableMB, 100);
  limits_.reservedMBytes = static_cast<int>(availableMB - 8);
  store_.reset();
  // The room check's "freeSpace:" line shows the write has found too
  // little room.
  TempDir logDir;
  int level = logger.level();
  std::string debug = logger.debugCategories(), directory = logger.directory();
  useLogDir(logDir.path().c_str());
  setLogLevel(4);
  logger.open(false);

  PausedDeletion pause;
  std::thread remover([&] {
    PausedDeletion::deleter = gettid();
    store().remove("u-victim");
  });
  ASSERT_TRUE(waitUntil([] { return PausedDeletion::checks >= 1; }, kServerWaitMs));
  std::atomic<bool> stored{false};
  std::thread uploader([&] {
    TestClient client(2);
    auto session = open(client, "u", "s");
    upload(*session, "f", 16 << 20);
    stored = true;
  });
  bool foundShort = waitUntil([&] { return readFile(logDir / "log").find("freeSpace: free") != std::string::npos; },
                              test::kServerWaitMs);
  EXPECT_TRUE(foundShort);
  EXPECT_TRUE(fileExists(sessionPath("u-old")));
  PausedDeletion::held = false;
  remover.join();
  uploader.join();
  logger.configure(level, debug.c_str(), directory.c_str());
  logger.open(true);
  EXPECT_TRUE(stored);
  EXPECT_TRUE(fileExists(sessionPath("u-old"))) << "a second session went for the room of the first";
  EXPECT_EQ(0, asideEntries());
}

// A process killed (SIGKILL) while it deletes a session: its successor
// finishes the aside directory off, never counts it, and counts the
// spool as it lies on disk.
TEST_F(StoreTest, AKillInTheMiddleOfADeletionLeavesTheSpoolCounted) {
  makeClosedSession("gone", 300, 20);
  makeClosedSession("kept", 200, 10);
  store_.reset();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every deletion in this process stays held after its rename aside.
    Store::setWriterCheck([] { return true; });
    try {
      Store store(limits_);
      store.remove("u-gone");
    } catch (Exception* e) {
      delete e;
    }
    _exit(1);
  }
  bool setAside = waitUntil([&] { return asideEntries() == 1; }, kServerWaitMs);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(setAside);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(fileExists(sessionPath("u-gone")));

  EXPECT_EQ(1, store().getSessionsTotal());
  EXPECT_EQ(0, asideEntries());
  OnDisk kept = countOnDisk(sessionPath("u-kept"));
  EXPECT_EQ(kept, infoCounters(readFile(sessionPath("u-kept") + "/Velserver.info")));
  EXPECT_EQ(kept.kiloBytes, store().getSizeInKBytes());
  String* names[4];
  int count = store().listSessions("u", names, 4);
  ASSERT_EQ(1, count);
  EXPECT_STREQ("kept", names[0]->c_str());
  delete names[0];
}

TEST_F(StoreTest, RemoveRefusesOpenSessionsAndNeverFollowsLinks) {
  TestClient client(1);
  auto session = open(client, "u", "s");
  EXPECT_EQ("Cannot remove an active session.", errorOf([&] { store().remove("u-s"); }));
  session.reset();
  writeFile(export_ + "/target", "exported");
  mkdir((sessionPath("u-s") + "/track001").c_str(), 0700);
  // The link leads out of the spool: deleting the session must remove the link itself and leave
  // the exported file behind it.
  ASSERT_EQ(0, symlink(export_.c_str(), (sessionPath("u-s") + "/track001/link").c_str()));
  store().remove("u-s");
  EXPECT_FALSE(fileExists(sessionPath("u-s")));
  EXPECT_EQ("exported", readFile(export_ + "/target"));
  // Names that are not entries of the spool directory are ignored.
  store().remove("..");
  store().remove("../export");
  EXPECT_TRUE(fileExists(export_ + "/target"));
}

TEST_F(StoreTest, UploadsPauseWhileAWriterBufferIsLow) {
  TestClient client(1);
  auto session = open(client, "u", "s");
  // The uploader asks the check again and again while it waits: once it
  // has asked a few times, the upload must still be held.
  static std::atomic<int> checks;
  static Drives* watched;
  Drives drives;
  watched = &drives;
  checks = 0;
  Store::setWriterCheck([] {
    checks++;
    return watched->writers.someWriterBelowFull();
  });
  drives.writers[0].state = kDriveWriting;
  drives.writers[0].fill = 50;
  std::atomic<bool> done{false};
  std::thread uploader([&] {
    upload(*session, "f", 10);
    done = true;
  });
  EXPECT_TRUE(waitUntil([&] { return checks >= 3; }, kServerWaitMs));
  EXPECT_FALSE(done);
  drives.writers[0].fill = 100;
  uploader.join();
  EXPECT_TRUE(done);
  Store::setWriterCheck(nullptr);
}

// The data goes to disk outside the store lock: a write that cannot go
// on (into a full pipe here, as into a slow disk) holds back no other
// session's upload, and its charge is counted before it.
TEST_F(StoreTest, AStuckWriteHoldsBackNoOtherUpload) {
  TestClient one(1), two(2);
  auto stuck = open(one, "u", "stuck");
  auto other = open(two, "u", "other");
  int ends[2];
  ASSERT_EQ(0, pipe2(ends, O_NONBLOCK));
  std::string piece(65536, 'p');
  while (::write(ends[1], piece.data(), piece.size()) > 0) {
  }
  fcntl(ends[1], F_SETFL, 0);
  int before = store().getSizeInKBytes();
  std::thread writer([&] { store().write(piece.data(), 2048, ends[1]); });
  EXPECT_TRUE(waitUntil([&] { return store().getSizeInKBytes() == before + 2; }, kServerWaitMs));
  std::atomic<bool> stored{false};
  std::thread uploader([&] {
    upload(*other, "f", 5000);
    stored = true;
  });
  EXPECT_TRUE(waitUntil([&] { return stored.load(); }, kServerWaitMs))
      << "the upload waited for the stuck write";
  char drain[65536];
  while (read(ends[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
  }
  writer.join();
  uploader.join();
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(before + 2 + 5, store().getSizeInKBytes());
}

TEST_F(StoreTest, ThirdClientWaitsWithItsRankUntilASessionCloses) {
  limits_.maxOpenSessions = 2;
  TestClient one(1), two(2), three(3), four(4);
  auto first = open(one, "u", "one");
  auto second = open(two, "u", "two");
  std::unique_ptr<Session> third;
  std::thread waiter([&] { third = open(three, "u", "three"); });
  EXPECT_TRUE(waitUntil([&] { return !three.ranks().empty(); }, kServerWaitMs));
  std::string cancelled;
  std::thread canceller([&] { cancelled = errorOf([&] { open(four, "u", "four"); }); });
  EXPECT_TRUE(waitUntil([&] { return !four.ranks().empty(); }, kServerWaitMs));
  EXPECT_EQ(std::vector<int>{1}, three.ranks());
  EXPECT_EQ(std::vector<int>{2}, four.ranks());
  four.sendLine();
  canceller.join();
  EXPECT_EQ("Waiting for session cancelled.", cancelled);
  EXPECT_EQ(3, store().getSessionQueue()->count());
  EXPECT_EQ(3, store().getSessionQueue()->position(4));
  EXPECT_FALSE(third);
  first.reset();
  waiter.join();
  ASSERT_TRUE(third);
  EXPECT_EQ(2, store().getOpenSessions());
}

TEST_F(StoreTest, FullSessionQueueRefusesAtOnce) {
  limits_.maxOpenSessions = 1;
  limits_.maxOpenConnections = 1;
  TestClient one(1), two(2);
  auto first = open(one, "u", "one");
  EXPECT_EQ("too many users at the same time", errorOf([&] { open(two, "u", "two"); }));
  EXPECT_EQ(0, store().getSessionQueue()->position(1));
  EXPECT_EQ(1, store().getSessionQueue()->count());
}

}  // namespace
}  // namespace vel::test
