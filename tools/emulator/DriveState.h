// DriveState: the emulated drives and their media, kept as plain files in
// one state directory so that every emulated tool run (a separate process)
// sees what the previous one left behind.
//
// Layout: <root>/drive<N>/drive.conf (key=value lines: kind, tray, speed,
// autoload, the medium and its tracks, fault switches), <root>/drive<N>/
// medium.img (the data blocks of the medium, block n at byte n*2048, sparse),
// <root>/drive<N>/trackNN.cdda (raw audio tracks), <root>/output/ (written
// discs moved out by eject in autoload mode or by the control command).
//
// Drive N has the device specification "0,N,0" and the device file
// "/dev/scdN", matching the order of the bus scan.
//
// Concurrency: a Drive is owned by one process at a time; `lock()` takes an
// exclusive flock on <drive>/lock for the life of the Drive object, and
// `save()` replaces drive.conf atomically (write, then rename).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vel::emu {

constexpr int64_t kBlockSize = 2048;
constexpr int64_t kAudioSectorSize = 2352;
constexpr int64_t kCdBlocks = 359849;     // 80 minute CD-R/CD-RW
constexpr int64_t kDvdBlocks = 2295104;   // 4.7 GB DVD+R/DVD+RW/DVD-R/DVD-RW
constexpr int64_t kDvdDualLayerBlocks = 4173824;  // 8.5 GB DVD+R DL/DVD-R DL
constexpr int64_t kBdBlocks = 12219392;           // 25 GB BD-R/BD-RE
constexpr int64_t kBdDualLayerBlocks = 24438784;  // 50 GB BD-R/BD-RE DL
constexpr int64_t kBdSpareBlocks = 131072;        // the 256 MB spare area of a pre-formatted BD
constexpr int64_t kFirstSessionGap = 11400;  // lead-in, lead-out, pregap
constexpr int64_t kNextSessionGap = 6900;

struct Track {
  bool audio = false;
  int64_t start = 0;    // first block
  int64_t blocks = 0;   // length in blocks (2048 bytes data, 2352 audio)
  int session = 1;
  std::string file;     // audio: file name inside the drive directory
};

struct Medium {
  // "" (none), "CD-R", "CD-RW", "DVD+R", "DVD+RW", "DVD-R", "DVD-RW",
  // "BD-R", "BD-RE", "CD-ROM"
  std::string type;
  int64_t capacity = 0; // blocks
  int64_t nwa = 0;      // next writable address; -1 when closed
  // A DVD-RW in restricted overwrite mode (after dvd+rw-format) rather
  // than sequential; a BD-RE or BD-R that has been formatted.
  bool formatted = false;
  std::vector<Track> tracks;

  bool present() const { return !type.empty(); }
  bool blank() const { return tracks.empty(); }
  bool closed() const { return nwa < 0; }
  // Written with growisofs: the DVD and BD media.
  bool isDVD() const { return type.rfind("DVD", 0) == 0 || isBD(); }
  bool isBD() const { return type.rfind("BD", 0) == 0; }
  // The blocks a write may use: a formatted BD keeps its spare area apart
  // (not on the tiny media of tests, which could not hold it).
  bool hasSpareArea() const { return isBD() && formatted && capacity > 4 * kBdSpareBlocks; }
  int64_t usable() const { return capacity - (hasSpareArea() ? kBdSpareBlocks : 0); }
  bool erasable() const { return type == "CD-RW" || type == "DVD+RW" || type == "DVD-RW" || type == "BD-RE"; }
  // One overwritable track to the drive, rewritten in place (growisofs
  // copies the newest session's descriptors to block 16).
  bool overwritable() const {
    return type == "DVD+RW" || type == "BD-RE" || (type == "DVD-RW" && formatted);
  }
  bool writable() const { return type != "CD-ROM" && present(); }
  int sessions() const { return tracks.empty() ? 0 : tracks.back().session; }
  // Start block of the last session's first data track, or -1.
  int64_t lastDataSessionStart() const;
  int64_t endOfData() const;  // first block after the last track
};

// Parses "700M" (MB), "80min" (minutes), "4.7G" or a plain block count;
// returns -1 for anything else.
int64_t parseCapacity(const std::string& text);
// Default capacity of a medium type, 0 for an unknown type.
int64_t defaultCapacity(const std::string& type);
// Normalises "cd-r", "cdrw", "dvd+rw", "dvd-r", "bd-re" ... to the type
// names above; "" if unknown. A "-dl" suffix (dvd+r-dl, dvd-r-dl, bd-r-dl,
// bd-re-dl) names the same type; `dualLayer` (when given) tells it.
std::string mediumTypeName(const std::string& text, bool* dualLayer = nullptr);
// Default capacity of a dual-layer medium type, 0 when it has none.
int64_t dualLayerCapacity(const std::string& type);

class Drive {
 public:
  int index = 0;
  std::string kind = "writer";   // "writer" or "reader"
  std::string writes = "dvd";    // a writer's families: "cd", "dvd" (CD and DVD) or "bd" (all)
  bool trayOpen = false;
  int speed = 0;                 // emulated speed factor, 0 = as fast as possible
  bool autoload = false;
  bool archived = false;         // autoload: the written medium is already in output/
  Medium medium;
  std::map<std::string, std::string> faults;

  std::string dir() const { return dir_; }
  std::string imagePath() const { return dir_ + "/medium.img"; }
  std::string spec() const { return "0," + std::to_string(index) + ",0"; }
  std::string device() const { return "/dev/scd" + std::to_string(index); }
  bool hasFault(const std::string& name) const { return faults.count(name) != 0; }
  std::string fault(const std::string& name) const;

  // Loads drive `index` from `root`; throws std::runtime_error when missing.
  static Drive load(const std::string& root, int index);
  // Takes the drive's lock (blocking) and reloads its state.
  void lock();
  void save() const;
  // Empties the medium: removes its data and audio files, keeps type and capacity.
  void eraseMedium();
  // Removes the medium completely (data files too).
  void removeMedium();
  // Puts a blank medium of `type` and `capacity` blocks into the drive, tray closed.
  void insertBlank(const std::string& type, int64_t capacity);
  // Moves a written medium to the output folder as a readable disc (with
  // `keepInTray`, copies it and leaves it in the drive); returns the folder
  // made, or "" when the medium held nothing.
  std::string archiveMedium(const std::string& outputDir, bool keepInTray = false);
  // Autoload's robot, called when a job (anything but opening or closing
  // the tray) reaches a drive whose tray is open with a medium on it: a
  // written medium goes to the output folder (unless it is there already)
  // and a fresh blank of its type and size takes its place, tray closed.
  // Saves the state. Does nothing without autoload.
  void autoloadIfOpen(const std::string& outputDir);

  Drive() = default;
  Drive(Drive&& other) noexcept;
  Drive& operator=(Drive&& other) noexcept;
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;
  ~Drive();

 private:
  void parse(const std::string& text);
  std::string dir_;
  int lockFd_ = -1;
};

// The state directory: $VEL_EMULATOR_DIR, default "/tmp/vel-emulator".
class State {
 public:
  static std::string root();
  // Creates the default setup (writer 0 with a blank CD-R, reader 1 empty)
  // when the directory holds no drive yet.
  static void ensure(const std::string& root);
  static int driveCount(const std::string& root);
  // Finds the drive named by a device specification ("0,1,0", "ATA:0,1,0"),
  // a device file ("/dev/scd1", "/dev/sr1") or a drive number; -1 if none.
  static int resolve(const std::string& root, const std::string& name);
  // Adds a drive of `kind`; returns its number.
  static int addDrive(const std::string& root, const std::string& kind);
  static std::string outputDir(const std::string& root) { return root + "/output"; }
};

// Copies the volume descriptor set of the session starting at block
// `sessionStart` of the image file over the one at block 16, so that readers
// that look only there see that session; nothing to do for a session at 0.
void copyNewestDescriptors(const std::string& imagePath, int64_t sessionStart);

// Copies `from` to `to`, keeping the holes of a sparse file as holes.
void copySparse(const std::string& from, const std::string& to);

// Writes a readable image of the medium's data to `path`: the data blocks
// with the newest session's volume descriptors copied to block 16, so that
// any ISO 9660 reader sees the newest session with the files of all
// sessions. Returns false when the medium holds no data track.
bool exportImage(const Drive& drive, const std::string& path);

}  // namespace vel::emu
