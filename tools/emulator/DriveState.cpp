/*
 * Turns each emulated drive into text and back, and carries out the changes of media behind the
 * tools. The usual path is load(), then lock(), which reads the state again, then changes to the
 * fields, then save(). The methods that erase, remove or insert a medium delete files at once but
 * change the fields in memory only, so a save() must follow them. Archiving goes through
 * exportImage(), which patches the volume descriptors in the copy and leaves the drive's own image
 * alone. State finds drives by counting numbered directories from 0.
 */
#include "DriveState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vel::emu {

// With a data track at 0 in session 1 and only audio in session 2, the first search fails and the
// reverse one returns 0. A medium without data tracks gives -1.
int64_t Medium::lastDataSessionStart() const {
  // The first data track of the newest session; else the newest data track.
  int newest = sessions();
  auto first = std::find_if(tracks.begin(), tracks.end(),
                            [newest](const Track& t) { return t.session == newest && !t.audio; });
  if (first != tracks.end()) return first->start;
  auto last = std::find_if(tracks.rbegin(), tracks.rend(), [](const Track& t) { return !t.audio; });
  return last == tracks.rend() ? -1 : last->start;
}

// Looks at the last entry only, so tracks must stay in ascending order of start.
int64_t Medium::endOfData() const {
  return tracks.empty() ? 0 : tracks.back().start + tracks.back().blocks;
}

// The unit must match exactly, case included: "700M" is 700 * 512 = 358400 blocks, "80min" is 80 *
// 60 * 75 = 360000, while "700m" and "700 M" give -1.
int64_t parseCapacity(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || value <= 0) return -1;
  std::string unit(end);
  static const std::map<std::string, double> blocksPerUnit = {
      {"", 1}, {"M", 512}, {"MB", 512}, {"G", 512 * 1000.0}, {"GB", 512 * 1000.0},
      {"min", 60 * 75}};
  auto it = blocksPerUnit.find(unit);
  if (it == blocksPerUnit.end()) return -1;
  double blocks = value * it->second;
  // Stops huge or infinite values before the cast to an integer could overflow; 1e10 blocks are
  // about 20 TB.
  if (blocks > 1e10) return -1;
  return static_cast<int64_t>(blocks);
}

std::string mediumTypeName(const std::string& text, bool* dualLayer) {
  static const std::map<std::string, std::string> names = {
      {"cd-r", "CD-R"},     {"cdr", "CD-R"},       {"cd-rw", "CD-RW"},   {"cdrw", "CD-RW"},
      {"dvd+r", "DVD+R"},   {"dvdr", "DVD+R"},     {"dvd+rw", "DVD+RW"}, {"dvdrw", "DVD+RW"},
      {"dvd-r", "DVD-R"},   {"dvd-rw", "DVD-RW"},  {"bd-r", "BD-R"},     {"bd-re", "BD-RE"},
      {"cd-rom", "CD-ROM"}};
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The length test comes first because size() - 3 would wrap around on a shorter text.
  bool dual = lower.size() > 3 && lower.compare(lower.size() - 3, 3, "-dl") == 0;
  if (dual) lower.erase(lower.size() - 3);
  auto it = names.find(lower);
  std::string type = it == names.end() ? "" : it->second;
  // A suffix on a type without a dual-layer form makes the whole name unknown: "cd-r-dl" gives "",
  // though `dualLayer` is still set to true.
  if (dual && dualLayerCapacity(type) == 0) type = "";
  if (dualLayer != nullptr) *dualLayer = dual;
  return type;
}

int64_t defaultCapacity(const std::string& type) {
  if (type == "CD-R" || type == "CD-RW" || type == "CD-ROM") return kCdBlocks;
  if (type.rfind("DVD", 0) == 0) return kDvdBlocks;
  if (type.rfind("BD", 0) == 0) return kBdBlocks;
  return 0;
}

// The DVD names are compared whole, so DVD+RW and DVD-RW get 0; the BD prefix covers both BD-R and
// BD-RE.
int64_t dualLayerCapacity(const std::string& type) {
  if (type == "DVD+R" || type == "DVD-R") return kDvdDualLayerBlocks;
  if (type.rfind("BD", 0) == 0) return kBdDualLayerBlocks;
  return 0;
}

// Returns "" both for a switch that is not set and for one set without a value; hasFault() tells
// them apart.
std::string Drive::fault(const std::string& name) const {
  auto it = faults.find(name);
  return it == faults.end() ? "" : it->second;
}

// The member initialisers have already set lockFd_ to -1, so the assignment finds no old lock to
// close.
Drive::Drive(Drive&& other) noexcept { *this = std::move(other); }

Drive& Drive::operator=(Drive&& other) noexcept {
  if (this != &other) {
    // Closing the descriptor gives up the lock this object held on its former drive.
    if (lockFd_ >= 0) close(lockFd_);
    index = other.index;
    kind = std::move(other.kind);
    writes = std::move(other.writes);
    trayOpen = other.trayOpen;
    speed = other.speed;
    autoload = other.autoload;
    archived = other.archived;
    medium = std::move(other.medium);
    faults = std::move(other.faults);
    dir_ = std::move(other.dir_);
    lockFd_ = other.lockFd_;
    // Ownership of the lock moves along; otherwise the destructor of `other` would close the
    // descriptor and release the lock under the new owner.
    other.lockFd_ = -1;
  }
  return *this;
}

Drive::~Drive() {
  if (lockFd_ >= 0) close(lockFd_);
}

static std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads without the lock. As save() renames a finished file into place, the text read is the old
// or the new state, not a mix.
Drive Drive::load(const std::string& root, int index) {
  Drive drive;
  drive.index = index;
  drive.dir_ = root + "/drive" + std::to_string(index);
  drive.parse(readFile(drive.dir_ + "/drive.conf"));
  return drive;
}

// The medium and the faults are reset because save() leaves out their lines when there are none.
// Other fields keep their value when their key is absent: a drive fresh from addDrive() has no
// "writes" line and stays at "dvd".
void Drive::parse(const std::string& text) {
  medium = Medium();
  faults.clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=', so a value may itself contain one.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "kind") kind = value;
    else if (key == "writes") writes = value;
    else if (key == "formatted") medium.formatted = value == "1";
    else if (key == "tray") trayOpen = value == "open";
    else if (key == "speed") speed = std::atoi(value.c_str());
    else if (key == "autoload") autoload = value == "1";
    else if (key == "archived") archived = value == "1";
    else if (key == "medium") medium.type = value;
    else if (key == "capacity") medium.capacity = std::atoll(value.c_str());
    else if (key == "nwa") medium.nwa = std::atoll(value.c_str());
    else if (key == "track") {
      std::istringstream fields(value);
      Track track;
      std::string type;
      // Fields are separated by blanks, as in "data 0 300 1 -". The "-" that save() writes for an
      // empty file name is kept as "-" here, which is why eraseMedium() tests for both forms.
      fields >> type >> track.start >> track.blocks >> track.session >> track.file;
      track.audio = type == "audio";
      medium.tracks.push_back(track);
    } else if (key.rfind("fault.", 0) == 0) {
      faults[key.substr(6)] = value;
    }
  }
}

// A second call keeps the descriptor and just reads the state again, dropping unsaved changes.
void Drive::lock() {
  if (lockFd_ < 0) {
    lockFd_ = open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0) throw std::runtime_error("cannot open lock of " + dir_ + ": " + strerror(errno));
    while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Another process may have saved between load() and the moment the lock was granted, so the
  // earlier state can be stale.
  parse(readFile(dir_ + "/drive.conf"));
}

void Drive::save() const {
  std::ostringstream out;
  out << "kind=" << kind << "\nwrites=" << writes << "\ntray=" << (trayOpen ? "open" : "closed") << "\nspeed=" << speed
      << "\nautoload=" << (autoload ? 1 : 0) << "\narchived=" << (archived ? 1 : 0) << "\n";
  if (medium.present())
    out << "medium=" << medium.type << "\ncapacity=" << medium.capacity << "\nnwa=" << medium.nwa
        << "\nformatted=" << (medium.formatted ? 1 : 0) << "\n";
  for (const Track& t : medium.tracks)
    out << "track=" << (t.audio ? "audio" : "data") << " " << t.start << " " << t.blocks << " "
        << t.session << " " << (t.file.empty() ? "-" : t.file) << "\n";
  for (const auto& [name, value] : faults) out << "fault." << name << "=" << value << "\n";
  // The temporary file lies in the same directory, so the rename stays within one file system.
  std::string tmp = dir_ + "/drive.conf.tmp";
  {
    std::ofstream file(tmp, std::ios::trunc);
    file << out.str();
    // A write error, such as a full disk, must show up before the rename replaces the good file.
    if (!file.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  fs::rename(tmp, dir_ + "/drive.conf");
}

void Drive::eraseMedium() {
  for (const Track& t : medium.tracks)
    if (t.audio && !t.file.empty() && t.file != "-") fs::remove(dir_ + "/" + t.file);
  medium.tracks.clear();
  // Address 0 also reopens a closed medium, whose nwa was -1.
  medium.nwa = 0;
  fs::remove(imagePath());
}

void Drive::removeMedium() {
  eraseMedium();
  medium = Medium();
  // The flag speaks of the medium just removed; left set, the next written disc would be replaced
  // without being archived.
  archived = false;
}

void Drive::autoloadIfOpen(const std::string& outputDir) {
  if (!autoload || !trayOpen || !medium.present()) return;
  if (!medium.blank()) {
    // Copies are needed: archiveMedium() and insertBlank() both clear `medium` before the new
    // blank gets its type and size.
    std::string type = medium.type;
    int64_t capacity = medium.capacity;
    if (!archived) archiveMedium(outputDir);
    insertBlank(type, capacity);
  }
  trayOpen = false;
  save();
}

// `type` must not refer to this drive's own medium.type, since removeMedium() empties that before
// it is assigned.
void Drive::insertBlank(const std::string& type, int64_t capacity) {
  removeMedium();
  medium.type = type;
  medium.capacity = capacity;
  // A DVD+RW is formatted by the drive on its first write; the others wait
  // for dvd+rw-format or growisofs's pre-format.
  medium.formatted = false;
  trayOpen = false;
}

// Writes the 44-byte header of 16-bit stereo PCM at 44100 Hz, numbers low byte first. The RIFF
// size leaves out its own first 8 bytes: one second of sound has 176400 data bytes and a RIFF size
// of 176436.
static void writeWavHeader(std::ofstream& out, uint32_t dataBytes) {
  auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i))); };
  auto put16 = [&](uint16_t v) { out.put(static_cast<char>(v)); out.put(static_cast<char>(v >> 8)); };
  out.write("RIFF", 4); put32(36 + dataBytes); out.write("WAVEfmt ", 8);
  put32(16); put16(1); put16(2); put32(44100); put32(44100 * 4); put16(4); put16(16);
  out.write("data", 4); put32(dataBytes);
}

std::string Drive::archiveMedium(const std::string& outputDir, bool keepInTray) {
  if (!medium.present() || medium.blank()) return "";
  fs::create_directories(outputDir);
  std::string folder;
  // Takes the first free number, so a deleted disc002 is filled again before a higher number is
  // used.
  for (int n = 1;; ++n) {
    char name[64];
    snprintf(name, sizeof name, "/disc%03d", n);
    folder = outputDir + name;
    if (!fs::exists(folder)) break;
  }
  fs::create_directories(folder);
  // For a disc with audio only this returns false and makes no disc.iso; the folder still gets
  // info.txt and the WAV files.
  exportImage(*this, folder + "/disc.iso");
  int number = 0;
  std::ofstream info(folder + "/info.txt");
  info << "medium " << medium.type << ", " << medium.sessions() << " session(s), "
       << (medium.closed() ? "closed" : "open") << "\n";
  for (const Track& t : medium.tracks) {
    // Counts data tracks too, so the first audio track after one data track becomes track02.wav.
    ++number;
    info << "track " << number << ": " << (t.audio ? "audio" : "data") << " start " << t.start
         << " blocks " << t.blocks << " session " << t.session << "\n";
    if (!t.audio) continue;
    char name[32];
    snprintf(name, sizeof name, "/track%02d.wav", number);
    std::ofstream wav(folder + name, std::ios::binary);
    std::ifstream raw(dir_ + "/" + t.file, std::ios::binary);
    writeWavHeader(wav, static_cast<uint32_t>(fs::file_size(dir_ + "/" + t.file)));
    wav << raw.rdbuf();
  }
  // Comes last because it deletes the raw audio and the image read above; an exception earlier
  // leaves the medium in the drive.
  if (!keepInTray) removeMedium();
  return folder;
}

std::string State::root() {
  const char* dir = std::getenv("VEL_EMULATOR_DIR");
  // An empty variable counts as unset. The loop below trims trailing slashes but keeps a lone "/".
  std::string root = dir && *dir ? dir : "/tmp/vel-emulator";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Stops at the first gap: with drive0 and drive2 the count is 1, and drive2 can't be reached.
int State::driveCount(const std::string& root) {
  int n = 0;
  while (fs::exists(root + "/drive" + std::to_string(n) + "/drive.conf")) ++n;
  return n;
}

int State::addDrive(const std::string& root, const std::string& kind) {
  int index = driveCount(root);
  std::string dir = root + "/drive" + std::to_string(index);
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // caller loads the drive.
  std::ofstream(dir + "/drive.conf") << "kind=" << kind << "\ntray=closed\nspeed=0\nautoload=0\n";
  return index;
}

void State::ensure(const std::string& root) {
  if (driveCount(root) > 0) return;
  fs::create_directories(root);
  int writer = addDrive(root, "writer");
  addDrive(root, "reader");
  Drive drive = Drive::load(root, writer);
  drive.lock();
  drive.insertBlank("CD-R", kCdBlocks);
  drive.save();
}

int State::resolve(const std::string& root, const std::string& name) {
  std::string text = name;
  auto colon = text.rfind(':');
  if (colon != std::string::npos) text = text.substr(colon + 1);
  int bus = 0, target = 0, lun = 0, number = -1;
  // Catches trailing text: "0,1,0x" converts four items instead of three and is refused.
  // "ATA:0,1,0" loses its prefix above and yields drive 1.
  char extra = 0;
  if (std::sscanf(text.c_str(), "%d,%d,%d%c", &bus, &target, &lun, &extra) == 3 && bus == 0 && lun == 0)
    number = target;
  else if (std::sscanf(text.c_str(), "/dev/scd%d%c", &number, &extra) == 1 ||
           std::sscanf(text.c_str(), "/dev/sr%d%c", &number, &extra) == 1 ||
           std::sscanf(text.c_str(), "%d%c", &number, &extra) == 1) {
  } else {
    return -1;
  }
  return number >= 0 && number < driveCount(root) ? number : -1;
}

// The image maker gives a later session's volume descriptors the size of
// that session alone, counted from its own start; at block 16 of the
// whole image they must span everything up to the session's end, or
// readers find the session's records (and Rock Ridge continuation areas)
// past the end of the volume.
void extendVolumeSize(std::vector<char>& block, int64_t sessionStart) {
  unsigned char type = static_cast<unsigned char>(block[0]);
  // Only primary and supplementary descriptors carry the size; the set terminator and other blocks
  // pass unchanged.
  if ((type != 1 && type != 2) || memcmp(block.data() + 1, "CD001", 5) != 0) return;
  auto* bytes = reinterpret_cast<unsigned char*>(block.data());
  // The top byte is widened first, as shifting it by 24 in a signed int could overflow.
  uint32_t size = bytes[80] | (bytes[81] << 8) | (bytes[82] << 16) | (static_cast<uint32_t>(bytes[83]) << 24);
  uint32_t whole = static_cast<uint32_t>(sessionStart + size);
  // The size is stored twice, low byte first in bytes 80 to 83 and high byte first in 84 to 87. A
  // session of 500 blocks at 12000 gives 12500, or 30D4 hex: D4 30 00 00, then 00 00 30 D4.
  for (int i = 0; i < 4; ++i) {
    bytes[80 + i] = static_cast<unsigned char>(whole >> (8 * i));
    bytes[87 - i] = static_cast<unsigned char>(whole >> (8 * i));
  }
}

void copyNewestDescriptors(const std::string& imagePath, int64_t sessionStart) {
  if (sessionStart == 0) return;
  std::fstream image(imagePath, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> block(kBlockSize);
  // Descriptors begin 16 blocks into a session, so for a start of 12000 block 12016 goes to 16,
  // 12017 to 17 and so on. The bound of 64 ends the copy when no terminator turns up.
  for (int64_t i = 16; i < 16 + 64; ++i) {
    image.seekg((sessionStart + i) * kBlockSize);
    if (!image.read(block.data(), kBlockSize)) break;
    extendVolumeSize(block, sessionStart);
    // Reading and writing share one file position, so it must be set again before the write.
    image.seekp(i * kBlockSize);
    image.write(block.data(), kBlockSize);
    // Tested after the write so that the terminator itself is copied too.
    if (static_cast<unsigned char>(block[0]) == 255) break;  // set terminator
  }
}

void copySparse(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot read " + from);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    throw std::runtime_error("cannot write " + to);
  }
  off_t size = lseek(in, 0, SEEK_END);
  std::vector<char> buffer(1 << 20);
  // Setting the full length first leaves everything unwritten as a hole, including one at the end
  // of the file.
  bool ok = ftruncate(out, size) == 0;
  // SEEK_DATA fails when no data follows, which ends the loop; a file that is all hole is never
  // read.
  for (off_t data = lseek(in, 0, SEEK_DATA); ok && data >= 0 && data < size;) {
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t at = data; ok && at < hole;) {
      ssize_t n = pread(in, buffer.data(), static_cast<size_t>(std::min<off_t>(hole - at, buffer.size())), at);
      // An early end of input or a short write counts as failure, so a partial copy is reported.
      ok = n > 0 && pwrite(out, buffer.data(), static_cast<size_t>(n), at) == n;
      at += n > 0 ? n : 0;
    }
    data = lseek(in, hole, SEEK_DATA);
  }
  close(in);
  // close() is called first in the test, so the descriptor is released even after a failed copy,
  // and its own error counts as well.
  if (close(out) != 0 || !ok) throw std::runtime_error("cannot copy " + from + " to " + to);
}

bool exportImage(const Drive& drive, const std::string& path) {
  int64_t session = drive.medium.lastDataSessionStart();
  // The session is -1 for blank and audio-only media; this test keeps that value from being used
  // as a block address.
  if (session < 0 || !fs::exists(drive.imagePath())) return false;
  copySparse(drive.imagePath(), path);
  copyNewestDescriptors(path, session);
  return true;
}

}  // namespace vel::emu
