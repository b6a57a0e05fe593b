/*
 * Drives a Session directly, without a server process, and judges it by its error texts, its
 * counters and what it leaves on disk. The fixture opens the session "u-s" on a scratch spool
 * before a test and closes it before the spool is torn down. Uploads mostly go through put and
 * withInput, which feed a stream with a trailing "NEXT" line, so a call that reads too much or too
 * little shows up at once. Audio tracks run through small converters installed with
 * setConverterFactory; without one, tracks that need decoding are expected to fail.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "audio/WavInfo.h"
#include "store/SpoolFixture.h"

namespace vel::test {
namespace {

// A canonical 44-byte WAV header with `seconds` of silence behind it.
std::string wavFile(int channels, int rate, int bits, int seconds) {
  // Appends the value least significant byte first, as WAV fields are stored: 44100 (0xAC44) in 4
  // bytes becomes 44 AC 00 00.
  auto le = [](std::string& s, unsigned value, int bytes) {
    for (int i = 0; i < bytes; i++) s += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  // Bytes for one sample over all channels: 2 channels of 16 bits give 4, so one second at 44100
  // Hz makes 176400 data bytes.
  int align = channels * bits / 8;
  unsigned data = static_cast<unsigned>(rate * align * seconds);
  std::string h = "RIFF";
  // The RIFF length leaves out its own first 8 bytes, so the 44-byte header adds 36 to the data.
  le(h, data + 36, 4);
  h += "WAVEfmt ";
  le(h, 16, 4);
  le(h, 1, 2);
  le(h, channels, 2);
  le(h, rate, 4);
  le(h, rate * align, 4);
  le(h, align, 2);
  le(h, bits, 2);
  h += "data";
  le(h, data, 4);
  return h + std::string(data, '\0');
}

// A converter that copies its input and puts the placeholder and a
// 44-byte "HEADER..." record at the front: enough to follow the data
// flow of audio tracks through the session.
class CopyingConverter : public TrackConverter {
 public:
  // The stream is only borrowed: getData reads from it and nothing here closes it.
  void setInput(FILE* input) override { input_ = input; }
  // Announced lengths add up until getData has read them, so a track can arrive in several chunks.
  void addInput(int length) override { remaining_ += length; }
  void endOfInput() override { ended_ = true; }
  // The first call puts 44 zero bytes in front of the input and later calls return input alone; 0
  // means nothing is left for now. With 3 bytes announced the first call returns 47 and the second
  // 0. The data lies in buffer_ and is overwritten by the next call.
  int getData(const char** out) override {
    int n = placeholder_ ? 44 : 0;
    if (placeholder_) memset(buffer_, 0, 44);
    placeholder_ = false;
    // Leaves room for the placeholder: of 5000 announced bytes the first call reads 4096 - 44 =
    // 4052 and the second the other 948.
    int want = remaining_ < static_cast<int>(sizeof buffer_) - n ? remaining_
                                                                 : static_cast<int>(sizeof buffer_) - n;
    // Reads no more than was announced, since the bytes behind it in the stream belong to whatever
    // follows the upload.
    int got = want > 0 ? static_cast<int>(fread(buffer_ + n, 1, want, input_)) : 0;
    // The exception is thrown as a pointer, so a handler must catch Exception* to see it.
    if (got < want) throw new Exception("unexpected end of inStream");
    remaining_ -= got;
    *out = buffer_;
    return n + got;
  }
  // Writes at offset 0 without moving the file position, which replaces the 44 placeholder bytes
  // and leaves the audio behind them alone.
  void writeHeader(int descriptor) override {
    if (pwrite(descriptor, std::string(44, 'H').data(), 44, 0) != 44) abort();
    headersWritten++;
  }
  // Shared by all instances, because a test never gets hold of the converter the factory makes. A
  // test that reads it must set it to 0 first.
  static int headersWritten;

 private:
  FILE* input_ = nullptr;
  int remaining_ = 0;
  bool ended_ = false;
  bool placeholder_ = true;
  char buffer_[4096];
};
int CopyingConverter::headersWritten = 0;

TrackConverter* makeCopyingConverter(const char*) { return new CopyingConverter(); }

// A decoder that delivers nothing, not even the placeholder: the header
// alone makes the track file.
class SilentConverter : public CopyingConverter {
 public:
  // The base class keeps its stream and byte count private, so this class holds its own pair and
  // overrides both setters to fill them.
  void setInput(FILE* input) override { input_ = input; }
  void addInput(int length) override { remaining_ += length; }
  // Skips the announced bytes so that the stream stays in step, then reports no output. The out
  // pointer is left unset, so a caller may use it only after a result above 0.
  int getData(const char**) override {
    skipBytes(input_, remaining_);
    remaining_ = 0;
    return 0;
  }

 private:
  FILE* input_ = nullptr;
  long remaining_ = 0;
};

TrackConverter* makeSilentConverter(const char*) { return new SilentConverter(); }

// Whether the file at `path` carries the mark of an upload not yet whole.
bool marked(const std::string& path) {
  // The mark is the sticky bit. A missing file also gives false, so a false result alone does not
  // show that the file exists.
  struct stat status;
  return stat(path.c_str(), &status) == 0 && (status.st_mode & S_ISVTX) != 0;
}

// Holds one open session and the path of its directory. Tests that need a reopened session reset
// session_ and assign a new one.
class SessionTest : public SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    session_ = open(client_, "u", "s");
    dir_ = sessionPath("u-s");
  }
  // Closing the session still writes its info file and removes its open marker, so it has to
  // happen while the spool is there.
  void TearDown() override {
    session_.reset();
    SpoolFixture::TearDown();
  }
  // Runs `op` with an input holding `data` then "NEXT"; returns the error
  // text ("" for none) and checks that exactly the data was consumed.
  template <typename Op>
  std::string withInput(const std::string& data, Op op) {
    FILE* in = uploadStream(data);
    // The error is caught as text so that the check of the stream below also runs after a failed
    // upload.
    std::string error = errorOf([&] { op(in); });
    EXPECT_EQ("NEXT\n", restOf(in)) << "stream out of step after \"" << error << "\"";
    fclose(in);
    return error;
  }
  // The announced size is the real size of the data. With the default mode of -1 the time has no
  // effect.
  std::string put(const char* name, const std::string& data, int mode = -1, long long time = 0) {
    return withInput(data, [&](FILE* in) {
      session_->putFile(in, name, static_cast<long long>(data.size()), mode, time);
    });
  }

  // Declared before session_ and so destroyed after it, since the session is opened with this
  // client.
  TestClient client_{1};
  std::unique_ptr<Session> session_;
  std::string dir_;
};

TEST_F(SessionTest, NewSessionHasPrivateDirectoryAndInfoFile) {
  struct stat status;
  ASSERT_EQ(0, stat(dir_.c_str(), &status));
  EXPECT_EQ(0700u, status.st_mode & 0777);
  // Never an empty info file, and the open marker while it is open.
  EXPECT_EQ("sizeInKBytes=0\nfiles=0\ntracks=0\n", readFile(dir_ + "/Velserver.info"));
  EXPECT_TRUE(fileExists(dir_ + "/Velserver.open"));
  // Destroying the session closes it: the marker must go, and no half-replaced info file may stay
  // behind.
  session_.reset();
  EXPECT_EQ("sizeInKBytes=0\nfiles=0\ntracks=0\n", readFile(dir_ + "/Velserver.info"));
  EXPECT_FALSE(fileExists(dir_ + "/Velserver.open"));
  EXPECT_FALSE(fileExists(dir_ + "/Velserver.info.new"));
  EXPECT_EQ(0, store().getOpenSessions());
}

TEST_F(SessionTest, FilesGoIntoOneDataTrackAndReopeningStartsTheNext) {
  EXPECT_EQ("", put("a/b/c.txt", "abc"));
  EXPECT_EQ("", put("d.txt", "d"));
  EXPECT_EQ("abc", readFile(dir_ + "/track001/a/b/c.txt"));
  EXPECT_EQ("d", readFile(dir_ + "/track001/d.txt"));
  session_.reset();
  // Sizes are rounded up per file, so 3 bytes and 1 byte count as 1 KB each.
  EXPECT_EQ("sizeInKBytes=2\nfiles=2\ntracks=1\n", readFile(dir_ + "/Velserver.info"));
  // With false the existing session is taken up again with its files and counters; without it the
  // session starts empty.
  session_ = open(client_, "u", "s", false);
  EXPECT_EQ(2, session_->getFiles());
  EXPECT_EQ("", put("e.txt", "e"));
  EXPECT_EQ("e", readFile(dir_ + "/track002/e.txt"));
}

TEST_F(SessionTest, SessionLimitIsCheckedBeforeWriting) {
  // The session is open already, so the new limit has to reach it through the store.
  limits_.maxMBytesPerSession = 1;
  store().applyLimits(limits_);
  // One byte over 1 MB rounds up to 1025 KB, above the limit of 1024.
  EXPECT_EQ("session to big", put("big", std::string(1048577, 'b')));
  EXPECT_EQ(0, session_->getSizeInKBytes());
  EXPECT_EQ("", readFile(dir_ + "/track001/big"));
  // Exactly 1048576 bytes make 1024 KB: a session may fill its limit completely, and the refused
  // upload has used up none of it.
  EXPECT_EQ("", put("fits", std::string(1048576, 'f')));
  EXPECT_EQ(1024, session_->getSizeInKBytes());
  EXPECT_EQ(1048576u, readFile(dir_ + "/track001/fits").size());
}

TEST_F(SessionTest, ChargesKilobytesPerFile) {
  const struct {
    size_t bytes;
    int kilobytes;
  } cases[] = {{1, 1}, {1025, 2}, {0, 0}, {Session::kChunkSize + 1, Session::kChunkSize / 1024 + 1}};
  for (const auto& c : cases) {
    int before = session_->getSizeInKBytes();
    // The same name is uploaded each time, yet the full size is added: after 1 KB the 1025-byte
    // file brings the total to 3, so replacing a file gives nothing back.
    EXPECT_EQ("", put("f", std::string(c.bytes, 'x')));
    EXPECT_EQ(c.kilobytes, session_->getSizeInKBytes() - before) << c.bytes << " bytes";
  }
}

TEST_F(SessionTest, EveryUploadErrorLeavesTheStreamInStep) {
  EXPECT_EQ("", put("plain", "p"));
  const std::string data(70000, 'z');
  const long long size = static_cast<long long>(data.size());
  // No putFileStart came before, so there is no file to continue; the data must be read off the
  // stream all the same.
  EXPECT_EQ("no open file",
            withInput(data, [&](FILE* in) { session_->putFileContinue(in, size); }));
  // "plain" is a regular file and cannot serve as a directory. It must survive the attempt, as
  // checked below.
  EXPECT_EQ("cannot open file", put("plain/below", data));
  EXPECT_EQ("file name contains /../", put("a/../../x", data));
  EXPECT_EQ("invalid file name", put("./", data));
  EXPECT_TRUE(fileExists(dir_ + "/track001/plain"));
  // The current track is a data track, a directory, which cannot take raw track data.
  EXPECT_EQ("cannot store track",
            withInput(data, [&](FILE* in) { session_->putTrackData(in, size); }));
  EXPECT_EQ("no audio converter for mp3 tracks",
            withInput(data, [&](FILE* in) { session_->putNewTrack(in, "mp3", size); }));
  // Comes last, since with no room left the cases above could fail for their size instead of their
  // own reason.
  limits_.maxMBytesPerSession = 0;
  store().applyLimits(limits_);
  EXPECT_EQ("session to big", withInput(data, [&](FILE* in) {
              session_->putNewTrack(in, "iso", size);
            }));
}

TEST_F(SessionTest, ShortInputIsReportedAndNotWritten) {
  // The stream holds 3 bytes and the "NEXT" line, far fewer than the 100 announced. Nothing is
  // left to compare afterwards, so withInput does not fit here.
  FILE* in = uploadStream("abc");
  EXPECT_EQ("unexpected end of inStream",
            errorOf([&] { session_->putFile(in, "short", 100, -1, 0); }));
  fclose(in);
  EXPECT_EQ("", readFile(dir_ + "/track001/short"));
  EXPECT_EQ(0, session_->getSizeInKBytes());
}

TEST_F(SessionTest, ModeAndTimeApplyOnlyWithAMode) {
  EXPECT_EQ("", put("kept", "k", -1, 12345));
  EXPECT_EQ("", put("set", "s", 0640, 1000000000));
  struct stat kept, set;
  ASSERT_EQ(0, stat((dir_ + "/track001/kept").c_str(), &kept));
  ASSERT_EQ(0, stat((dir_ + "/track001/set").c_str(), &set));
  EXPECT_NE(12345, kept.st_mtime);
  // The mask takes in the sticky bit too, so this also shows that the upload mark is gone.
  EXPECT_EQ(0640u, set.st_mode & 07777);
  EXPECT_EQ(1000000000, set.st_mtime);
  EXPECT_EQ(1000000000, set.st_atime);
  // Unlike putFile, mkdir takes a time without a mode and applies it.
  session_->mkdir("dir/sub", 2000000000);
  ASSERT_EQ(0, stat((dir_ + "/track001/dir/sub").c_str(), &set));
  EXPECT_TRUE(S_ISDIR(set.st_mode));
  EXPECT_EQ(2000000000, set.st_mtime);
}

TEST_F(SessionTest, LinksAreNeverPassedThrough) {
  mkdir((export_ + "/music").c_str(), 0700);
  writeFile(export_ + "/music/song", "exported");
  EXPECT_EQ("", put("y", "before links"));
  session_->linkFile((export_ + "/music").c_str(), "x");
  EXPECT_EQ(1, session_->getLinks());
  // Once "x" leads to the exported directory, any operation on a name below it would change files
  // outside the spool, so each is refused.
  EXPECT_EQ("file name contains link", put("x/song", "overwrite"));
  EXPECT_EQ("file name contains link", errorOf([&] { session_->mkdir("x/new", 0); }));
  EXPECT_EQ("file name contains link", errorOf([&] { session_->remove("x/song"); }));
  EXPECT_EQ("file name contains link",
            errorOf([&] { session_->linkFile(export_.c_str(), "x/again"); }));
  EXPECT_EQ("exported", readFile(export_ + "/music/song"));
  // An existing entry keeps its place; the link itself is no name to use.
  session_->linkFile((export_ + "/music/song").c_str(), "y");
  EXPECT_EQ("before links", readFile(dir_ + "/track001/y"));
  EXPECT_EQ("file name contains link", errorOf([&] { session_->remove("x"); }));
  EXPECT_EQ("file name contains link", put("x", "replace"));
  EXPECT_EQ("exported", readFile(export_ + "/music/song"));
}

TEST_F(SessionTest, ATrackLinkedToADirectoryIsNeverTheDataTrack) {
  mkdir((export_ + "/dir").c_str(), 0700);
  writeFile(export_ + "/dir/song", "exported");
  // Linked as a track of any kind, the directory stays out of reach.
  session_->linkTrack((export_ + "/dir").c_str(), "iso");
  // The linked directory took number 1, so the first file must open track002 rather than land in
  // the link.
  EXPECT_EQ("", put("x", "1"));
  // Removing a name the data track does not have is no error; what matters is that the exported
  // file of that name stays.
  EXPECT_EQ("", errorOf([&] { session_->remove("song"); }));
  session_->mkdir("made", 0);
  EXPECT_EQ("1", readFile(dir_ + "/track002/x"));
  EXPECT_EQ("exported", readFile(export_ + "/dir/song"));
  EXPECT_FALSE(fileExists(export_ + "/dir/x"));
  EXPECT_FALSE(fileExists(export_ + "/dir/made"));

  // A data track that is a link left from an earlier run is refused.
  session_.reset();
  session_ = open(client_, "u", "s");
  // The session was opened empty, so its first data track would be track001. Planting a link there
  // puts the exported directory in the way.
  ASSERT_EQ(0, symlink((export_ + "/dir").c_str(), (dir_ + "/track001").c_str()));
  EXPECT_EQ("file name contains link", put("y", "2"));
  // The next operation starts a data track of its own.
  EXPECT_EQ("", errorOf([&] { session_->remove("song"); }));
  EXPECT_EQ("", put("y", "2"));
  EXPECT_EQ("2", readFile(dir_ + "/track002/y"));
  EXPECT_EQ("exported", readFile(export_ + "/dir/song"));
  EXPECT_FALSE(fileExists(export_ + "/dir/y"));
}

TEST_F(SessionTest, ExistingNamesAreReplacedOrRefusedAlsoAmongEarlierFiles) {
  const std::string a = dir_ + "/track001/a";
  EXPECT_EQ("", put("a/first", "1"));
  EXPECT_EQ("", put("a/fresh", "f"));
  // Gets a mode and a time that differ from the defaults, so that anything the replacement
  // inherits can be seen.
  EXPECT_EQ("", put("a/file", "old", 0400, 1000));
  session_->mkdir("a/tree/sub", 0);
  // Written past the session, so its counters know nothing of this file.
  writeFile(a + "/tree/sub/x", "x");
  writeFile(export_ + "/target", "exported");
  // A link that the counters do not show (left by an earlier run).
  ASSERT_EQ(0, symlink((export_ + "/target").c_str(), (a + "/link").c_str()));

  EXPECT_EQ("", put("a/file", "new"));
  EXPECT_EQ("", put("a/tree", "t"));
  EXPECT_EQ("file name contains link", put("a/link", "overwrite"));
  EXPECT_EQ("", put("a/last", "l"));

  EXPECT_EQ("new", readFile(a + "/file"));
  struct stat replaced, fresh, link;
  ASSERT_EQ(0, stat((a + "/file").c_str(), &replaced));
  ASSERT_EQ(0, stat((a + "/fresh").c_str(), &fresh));
  // Compared with a file uploaded without a mode rather than a fixed value, since default
  // permissions depend on the umask.
  EXPECT_EQ(fresh.st_mode, replaced.st_mode) << "a replaced file is made anew";
  EXPECT_NE(1000, replaced.st_mtime);
  EXPECT_EQ("t", readFile(a + "/tree"));
  EXPECT_FALSE(fileExists(a + "/tree/sub"));
  // Uses lstat to look at the link itself; stat would follow it to the exported file.
  ASSERT_EQ(0, lstat((a + "/link").c_str(), &link));
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ("exported", readFile(export_ + "/target"));
  // Counts successful uploads: first, fresh, file twice, tree and last make 6. Replacing a file
  // counts again, and the refused link does not count.
  EXPECT_EQ(6, session_->getFiles());
  EXPECT_EQ(1, session_->getTracks());

  // A directory that is removed and linked keeps nothing from before.
  mkdir((export_ + "/dir").c_str(), 0700);
  EXPECT_EQ("", put("d/one", "1"));
  // A later upload below "d" must notice that the name is now a link, although the session made it
  // as a directory before.
  session_->remove("d");
  session_->linkFile((export_ + "/dir").c_str(), "d");
  EXPECT_EQ("file name contains link", put("d/two", "2"));
  EXPECT_FALSE(fileExists(export_ + "/dir/two"));
}

TEST_F(SessionTest, LinkedTracksAreLinksOrDecodedCopies) {
  writeFile(export_ + "/cd.wav", wavFile(2, 44100, 16, 1));
  // At 22050 Hz this file is not linked as it is, unlike the 44100 Hz one, but has to go through a
  // converter.
  writeFile(export_ + "/half.wav", wavFile(2, 22050, 16, 1));
  writeFile(export_ + "/image.iso", "ISO");
  EXPECT_EQ("", put("data", "d"));
  int charged = session_->getSizeInKBytes();
  session_->linkTrack((export_ + "/cd.wav").c_str(), "wav");
  session_->linkTrack((export_ + "/image.iso").c_str(), "iso");
  char target[512] = {};
  // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is held back.
  ASSERT_GT(readlink((dir_ + "/track002.wav").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(export_ + "/cd.wav", target);
  EXPECT_TRUE(fileExists(dir_ + "/track003.iso"));
  EXPECT_EQ(charged, session_->getSizeInKBytes());
  // Appending to a linked track must not reach the exported file.
  EXPECT_EQ("cannot store track",
            withInput("more", [&](FILE* in) { session_->putTrackData(in, 4); }));
  EXPECT_EQ("ISO", readFile(export_ + "/image.iso"));

  EXPECT_EQ("no audio converter for wav tracks",
            errorOf([&] { session_->linkTrack((export_ + "/half.wav").c_str(), "wav"); }));
  // The content decides, not the kind asked for: these three bytes have no WAV header.
  EXPECT_EQ("is not a WAV",
            errorOf([&] { session_->linkTrack((export_ + "/image.iso").c_str(), "wav"); }));
  EXPECT_EQ(std::string("Cannot open track ") + export_ + "/none.mp3 on the server",
            errorOf([&] { session_->linkTrack((export_ + "/none.mp3").c_str(), "mp3"); }));

  Session::setConverterFactory(makeCopyingConverter);
  session_->linkTrack((export_ + "/half.wav").c_str(), "wav");
  session_->closeAudioTrack();
  // The failed attempts above used up no number, so the decoded track follows track003 directly.
  std::string decoded = readFile(dir_ + "/track004.wav");
  // The converter copies its whole input, so the source's own header is still there behind the 44
  // bytes of the new one.
  EXPECT_EQ(std::string(44, 'H') + wavFile(2, 22050, 16, 1), decoded);
  // A decoded copy is charged, unlike a link: 44 + 44 + 88200 = 88288 bytes round up to 87 KB.
  EXPECT_EQ(charged + static_cast<int>(Store::kiloBytes(decoded.size())),
            session_->getSizeInKBytes());
}

TEST_F(SessionTest, AudioTrackFollowsTheDataTrackAndContinues) {
  Session::setConverterFactory(makeCopyingConverter);
  CopyingConverter::headersWritten = 0;
  EXPECT_EQ("", put("one", "1"));
  EXPECT_EQ("", put("two", "2"));
  EXPECT_EQ("", withInput("abc", [&](FILE* in) { session_->putNewTrack(in, "wav", 3); }));
  EXPECT_EQ("", withInput("def", [&](FILE* in) { session_->putTrackData(in, 3); }));
  session_->newTrack("iso");  // closes the audio track
  // The header is written once, at the close, and not after each of the two chunks.
  EXPECT_EQ(1, CopyingConverter::headersWritten);
  EXPECT_EQ(std::string(44, 'H') + "abcdef", readFile(dir_ + "/track002.wav"));
  EXPECT_EQ("", withInput("img", [&](FILE* in) { session_->putTrackData(in, 3); }));
  EXPECT_EQ("img", readFile(dir_ + "/track003.iso"));
}

TEST_F(SessionTest, TrackWalkStopsAtTheFirstMissingNumber) {
  // The tracks are made directly on disk, so the walk has to find them there and not through the
  // session's counters.
  mkdir((dir_ + "/track001").c_str(), 0700);
  writeFile(dir_ + "/track002.wav", "w");
  writeFile(dir_ + "/track004.iso", "i");
  const char* first = session_->firstTrack();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(dir_ + "/track001", first);
  const char* second = session_->nextTrack();
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(dir_ + "/track002.wav", second);
  // Number 3 is missing, so track004 is not reached although it exists.
  EXPECT_EQ(nullptr, session_->nextTrack());
}

// Files and tracks carry the mark from their first byte until they are
// whole; an upload whose end never came goes with its session.
TEST_F(SessionTest, UploadsAreMarkedUntilWhole) {
  Session::setConverterFactory(makeCopyingConverter);
  EXPECT_EQ("", put("moded", "m", 0640, 1000000000));
  EXPECT_EQ("", put("plain", "p"));
  EXPECT_FALSE(marked(dir_ + "/track001/moded"));
  EXPECT_FALSE(marked(dir_ + "/track001/plain"));
  session_->putFileStart("split");
  EXPECT_EQ("", withInput("abc", [&](FILE* in) { session_->putFileContinue(in, 3); }));
  // Between start and end the file must stay marked even though every announced chunk has arrived.
  EXPECT_TRUE(marked(dir_ + "/track001/split"));
  session_->putFileEnd(-1, 0);
  EXPECT_FALSE(marked(dir_ + "/track001/split"));

  EXPECT_EQ("", withInput("abc", [&](FILE* in) { session_->putNewTrack(in, "wav", 3); }));
  // More chunks may follow and the header is still to come, so a complete first chunk does not
  // make an audio track whole.
  EXPECT_TRUE(marked(dir_ + "/track002.wav"));
  session_->newTrack("iso");  // closes the audio track: whole with its header
  EXPECT_FALSE(marked(dir_ + "/track002.wav"));
  EXPECT_EQ("", withInput("img", [&](FILE* in) { session_->putTrackData(in, 3); }));
  // An image track needs no closing step and loses its mark after each complete chunk.
  EXPECT_FALSE(marked(dir_ + "/track003.iso"));
  // A chunk cut short leaves the image track marked: the walk leaves it out.
  FILE* cut = uploadStream("");
  EXPECT_EQ("unexpected end of inStream", errorOf([&] { session_->putTrackData(cut, 100); }));
  fclose(cut);
  EXPECT_TRUE(marked(dir_ + "/track003.iso"));
  // The cut track keeps number 3, so this file starts a new data track, track004.
  EXPECT_EQ("", put("late", "l"));
  std::vector<std::string> walked;
  for (const char* t = session_->firstTrack(); t != nullptr; t = session_->nextTrack()) walked.push_back(t);
  // A marked track is passed over and the walk goes on to track004, while a missing number would
  // end it.
  EXPECT_EQ(walked,
            (std::vector<std::string>{dir_ + "/track001", dir_ + "/track002.wav", dir_ + "/track004"}));

  int size = session_->getSizeInKBytes();
  int files = session_->getFiles();
  session_->putFileStart("unfinished");
  EXPECT_EQ("", withInput(std::string(3000, 'u'), [&](FILE* in) { session_->putFileContinue(in, 3000); }));
  // Closing with an upload still open deletes the file and takes back its charge, so size and
  // files are those noted before it began. The track count stays 4 and includes the marked
  // track003.
  session_.reset();
  EXPECT_FALSE(fileExists(dir_ + "/track004/unfinished"));
  EXPECT_EQ("sizeInKBytes=" + std::to_string(size) + "\nfiles=" + std::to_string(files) + "\ntracks=4\n",
            readFile(dir_ + "/Velserver.info"));
}

// The header of a track whose decoder delivered nothing is charged too.
TEST_F(SessionTest, AnAudioTrackHeaderIsCharged) {
  Session::setConverterFactory(makeSilentConverter);
  EXPECT_EQ("", withInput("abc", [&](FILE* in) { session_->putNewTrack(in, "wav", 3); }));
  // The close reports the missing audio, yet the header has been written and remains as the
  // track's only content.
  EXPECT_EQ("no audio in track 1", errorOf([&] { session_->closeAudioTrack(); }));
  EXPECT_EQ(std::string(44, 'H'), readFile(dir_ + "/track001.wav"));
  // 44 bytes round up to 1 KB, which must appear in the store's total as well as in the session's.
  EXPECT_EQ(1, session_->getSizeInKBytes());
  EXPECT_EQ(1, store().getSizeInKBytes());
}

// An info file that is missing, empty or lacks a counter, or an open
// marker left behind, is rebuilt from the directory; what is marked
// incomplete goes. Only a session whose info file cannot be written
// cannot be opened.
TEST_F(SessionTest, ReopeningRebuildsABrokenInfoFile) {
  session_.reset();
  const struct {
    const char* info;  // null: none
    bool leftOpen;
  } cases[] = {{nullptr, false},
               {"", false},
               {"files=1\ntracks=2\n", false},
               {"sizeInKBytes=9\nfiles=9\ntracks=9\n", true}};
  for (const auto& c : cases) {
    std::string other = spool_ + "/u-broken";
    removeTree(other.c_str());
    makeDirectories((other + "/track001/a").c_str());
    writeFile(other + "/track001/a/one", "abc");
    writeFile(other + "/track001/half", "cut");
    // 01600 is the upload mark on top of read and write for the owner, as an interrupted upload
    // leaves it.
    chmod((other + "/track001/half").c_str(), 01600);
    writeFile(other + "/track002.wav", std::string(5000, 'w'));
    if (c.info != nullptr) writeFile(other + "/Velserver.info", c.info);
    // The counters in this case are complete but wrong. Only the marker tells that they cannot be
    // relied on.
    if (c.leftOpen) writeFile(other + "/Velserver.open", "");
    {
      // Lives in a block of its own so that the session is closed before the info file and the
      // marker are checked.
      Session broken(&store(), &client_, "u-broken", other.c_str());
      EXPECT_EQ(1, broken.getFiles());
      EXPECT_EQ(2, broken.getTracks());
      // "abc" rounds up to 1 KB and the 5000-byte track to 5; the marked file is not counted.
      EXPECT_EQ(1 + 5, broken.getSizeInKBytes());
    }
    EXPECT_FALSE(fileExists(other + "/track001/half"));
    EXPECT_EQ("sizeInKBytes=6\nfiles=1\ntracks=2\n", readFile(other + "/Velserver.info"));
    EXPECT_FALSE(fileExists(other + "/Velserver.open"));
  }
  std::string plain = spool_ + "/u-plain";
  // A regular file where the session directory should be, so no info file can be made inside it.
  writeFile(plain, "");
  EXPECT_EQ("internal error: Cannot read sessionInfo.",
            errorOf([&] { Session broken(&store(), &client_, "u-plain", plain.c_str()); }));
}

}  // namespace
}  // namespace vel::test
