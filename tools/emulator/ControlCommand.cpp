/*
 * Turns one command line into a change to, or a report on, emulated drives whose state lives under
 * a root directory. runControl looks up the first word in a table, prepares the state and passes
 * the root and the whole argument list to a handler, so a[0] is still the command word. Handlers
 * that edit one drive get it locked from drive(), change the Drive object and finish with save().
 * Bad input is thrown as an exception, which runControl turns into a message and an exit code.
 */
#include "ControlCommand.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "DriveState.h"

namespace fs = std::filesystem;

namespace vel::emu {

namespace {

const char* kUsage =
    "usage: Velemu COMMAND [ARGUMENTS]\n"
    "  list                         drives, trays and media\n"
    "  add writer|reader            add a drive\n"
    "  insert DRIVE TYPE [SIZE]     blank medium: cd-r, cd-rw, dvd+r, dvd+rw, dvd-r, dvd-rw, bd-r,\n"
    "                               bd-re (dual layer: dvd+r-dl, dvd-r-dl, bd-r-dl, bd-re-dl); SIZE\n"
    "                               as 700M, 80min, 4.7G or blocks\n"
    "  writes DRIVE cd|dvd|bd       the media families a writer takes (default dvd: CD and DVD)\n"
    "  insert DRIVE iso FILE        master disc from an ISO image\n"
    "  insert DRIVE audio FILE...   master audio disc from WAV files (44.1 kHz, 16 bit, stereo)\n"
    "  eject DRIVE                  open the tray and take the disc out (a written disc goes to\n"
    "                               the output folder)\n"
    "  open DRIVE | close DRIVE     move the tray\n"
    "  show DRIVE                   tracks and sessions of the medium\n"
    "  image DRIVE FILE             write the medium's readable ISO image to FILE\n"
    "  discs                        the written discs in the output folder\n"
    "  fault DRIVE NAME[=VALUE]     set a fault switch; 'fault DRIVE clear' clears all,\n"
    "                               'fault DRIVE -NAME' clears one\n"
    "  speed DRIVE FACTOR           emulated speed factor, 0 = as fast as possible\n"
    "  autoload DRIVE on|off        on: ejected written discs go to output/, the next job finds a blank\n"
    "  reset                        remove all drives and media (the next use makes the default set)\n"
    "DRIVE is a drive number, a device specification (0,1,0) or a device file (/dev/scd1).\n"
    "State directory: $VEL_EMULATOR_DIR, default /tmp/vel-emulator\n";

using Args = std::vector<std::string>;

// Accepts any form of drive name that State::resolve knows; a negative index ends the command with
// an exception. Commands that edit a drive come through here for the lock, while list and show
// call Drive::load directly and take none.
Drive drive(const std::string& root, const std::string& name) {
  int index = State::resolve(root, name);
  if (index < 0) throw std::runtime_error("no drive " + name);
  Drive d = Drive::load(root, index);
  d.lock();
  return d;
}

// The count includes the command word, so need(a, 3) asks for two arguments after it. Call it
// before indexing into a.
void need(const Args& a, size_t n) {
  if (a.size() < n) throw std::runtime_error(std::string("missing arguments\n") + kUsage);
}

std::string describe(const Drive& d) {
  const Medium& m = d.medium;
  if (!m.present()) return "no medium";
  char text[200];
  // Only DVD-RW gets a format suffix. Blank is tested before closed, so a medium for which both
  // hold is reported as blank.
  snprintf(text, sizeof text, "%s%s, %lld blocks, %s, %d session(s), %zu track(s)", m.type.c_str(),
           m.type == "DVD-RW" ? (m.formatted ? " restricted overwrite" : " sequential") : "",
           static_cast<long long>(m.capacity),
           m.blank() ? "blank" : (m.closed() ? "closed" : "appendable"), m.sessions(), m.tracks.size());
  return text;
}

int list(const std::string& root, const Args&) {
  for (int i = 0; i < State::driveCount(root); ++i) {
    Drive d = Drive::load(root, i);
    std::string faults;
    // A switch b with value 5 adds " b=5"; with an empty value it adds just " b".
    for (const auto& [name, value] : d.faults) faults += " " + name + (value.empty() ? "" : "=" + value);
    // The temporary string behind the speed text lives until the whole printf call ends, so its
    // c_str() pointer stays valid. A speed of 0 prints as max.
    printf("%d  %s  %-10s %-6s tray %-6s speed %s%s  %s%s%s\n", i, d.spec().c_str(), d.device().c_str(),
           d.kind.c_str(), d.trayOpen ? "open" : "closed",
           d.speed > 0 ? (std::to_string(d.speed) + "x").c_str() : "max", d.autoload ? " autoload" : "",
           describe(d).c_str(), faults.empty() ? "" : "  faults:", faults.c_str());
  }
  return 0;
}

int add(const std::string& root, const Args& a) {
  need(a, 2);
  if (a[1] != "writer" && a[1] != "reader") throw std::runtime_error("kind must be writer or reader");
  printf("%d\n", State::addDrive(root, a[1]));
  return 0;
}

// Replaces the medium with a finished disc: one data track for an ISO image, or one audio track
// per file from a[3] on. The result is only in the Drive object until insert saves it.
void insertMaster(Drive& d, const Args& a) {
  d.removeMedium();
  d.medium.type = "CD-ROM";
  d.medium.capacity = kCdBlocks;
  d.medium.nwa = -1;
  if (a[2] == "iso") {
    fs::copy_file(a[3], d.imagePath(), fs::copy_options::overwrite_existing);
    Track t;
    // Rounds up to whole blocks: a file one byte longer than two blocks counts as 3.
    t.blocks = (static_cast<int64_t>(fs::file_size(a[3])) + kBlockSize - 1) / kBlockSize;
    d.medium.tracks.push_back(t);
    return;
  }
  int64_t start = 0;
  for (size_t i = 3; i < a.size(); ++i) {
    std::ifstream in(a[i], std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + a[i]);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For a RIFF file the samples start 8 bytes after the first "data" tag, past the tag and its
    // 4-byte length. A file without the RIFF mark is taken whole as raw samples.
    size_t pos = data.compare(0, 4, "RIFF") == 0 ? data.find("data") : std::string::npos;
    if (pos != std::string::npos) data = data.substr(pos + 8);
    // Fills the last sector with zero bytes, which is silence, so that the block count below
    // divides evenly. One byte more than a sector becomes two sectors.
    data.resize((data.size() + kAudioSectorSize - 1) / kAudioSectorSize * kAudioSectorSize, '\0');
    Track t;
    t.audio = true;
    t.start = start;
    t.blocks = static_cast<int64_t>(data.size()) / kAudioSectorSize;
    char name[32];
    // The first file is a[3], so i - 2 numbers the tracks from 01.
    snprintf(name, sizeof name, "track%02zu.cdda", i - 2);
    t.file = name;
    std::ofstream(d.dir() + "/" + name, std::ios::binary) << data;
    d.medium.tracks.push_back(t);
    // Leaves 150 blocks between tracks: if the first track has 1000 blocks, the second starts at
    // 1150.
    start += t.blocks + 150;
  }
}

int insert(const std::string& root, const Args& a) {
  need(a, 3);
  Drive d = drive(root, a[1]);
  if (a[2] == "iso" || a[2] == "audio") {
    need(a, 4);
    insertMaster(d, a);
  } else {
    bool dualLayer = false;
    std::string type = mediumTypeName(a[2], &dualLayer);
    // CD-ROM is the type insertMaster gives to finished discs, so it is refused as a blank. The
    // check comes before insertBlank, so an unknown type leaves the drive as it was.
    if (type.empty() || type == "CD-ROM") throw std::runtime_error("unknown medium type " + a[2]);
    // A given size wins, even for a dual layer name; without one, the layer flag picks the
    // default.
    int64_t capacity = a.size() > 3 ? parseCapacity(a[3]) : dualLayer ? dualLayerCapacity(type) : defaultCapacity(type);
    if (capacity <= 0) throw std::runtime_error("bad size " + a[3]);
    d.insertBlank(type, capacity);
  }
  d.trayOpen = false;
  d.save();
  printf("drive %d: %s\n", d.index, describe(d).c_str());
  return 0;
}

int eject(const std::string& root, const Args& a) {
  need(a, 2);
  Drive d = drive(root, a[1]);
  // Archiving has to come before removeMedium, while the disc is still in the drive. A reader's
  // disc is not archived, so folder stays empty and no message is printed.
  std::string folder = d.kind == "writer" ? d.archiveMedium(State::outputDir(root)) : "";
  d.removeMedium();
  d.trayOpen = true;
  d.save();
  if (!folder.empty()) printf("written disc saved in %s\n", folder.c_str());
  return 0;
}

// Serves both open and close, told apart by the command word. The medium stays in the drive,
// unlike with eject.
int tray(const std::string& root, const Args& a) {
  need(a, 2);
  Drive d = drive(root, a[1]);
  d.trayOpen = a[0] == "open";
  d.save();
  return 0;
}

int show(const std::string& root, const Args& a) {
  need(a, 2);
  int index = State::resolve(root, a[1]);
  if (index < 0) throw std::runtime_error("no drive " + a[1]);
  Drive d = Drive::load(root, index);
  printf("drive %d (%s, %s): %s\n", d.index, d.spec().c_str(), d.device().c_str(), describe(d).c_str());
  int n = 0;
  for (const Track& t : d.medium.tracks)
    printf("  track %d: %s, session %d, start %lld, %lld blocks\n", ++n, t.audio ? "audio" : "data", t.session,
           static_cast<long long>(t.start), static_cast<long long>(t.blocks));
  // A closed medium takes no more data, so the address is shown only while writing can continue.
  if (d.medium.present() && !d.medium.closed())
    printf("  next writable address %lld\n", static_cast<long long>(d.medium.nwa));
  return 0;
}

int image(const std::string& root, const Args& a) {
  need(a, 3);
  Drive d = drive(root, a[1]);
  if (!exportImage(d, a[2])) throw std::runtime_error("the medium holds no data track");
  return 0;
}

int discs(const std::string& root, const Args&) {
  std::string out = State::outputDir(root);
  // A missing output folder means no discs yet, not an error.
  if (!fs::exists(out)) return 0;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(out)) folders.push_back(entry.path());
  // directory_iterator gives no fixed order, so sorting keeps the listing stable.
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    std::ifstream info(folder / "info.txt");
    std::string first;
    // If info.txt cannot be read, first stays empty and the folder is still listed.
    std::getline(info, first);
    printf("%s: %s\n", folder.c_str(), first.c_str());
  }
  return 0;
}

int fault(const std::string& root, const Args& a) {
  need(a, 3);
  Drive d = drive(root, a[1]);
  // Arguments apply from left to right, so "clear a=1" drops the old switches and then sets a.
  for (size_t i = 2; i < a.size(); ++i) {
    const std::string& f = a[i];
    if (f == "clear") d.faults.clear();
    else if (f[0] == '-') d.faults.erase(f.substr(1));
    else {
      auto eq = f.find('=');
      // Splits at the first '=': "a=b=c" sets a to "b=c". Without '=', the whole word is the name
      // and the value is empty.
      d.faults[f.substr(0, eq)] = eq == std::string::npos ? "" : f.substr(eq + 1);
    }
  }
  d.save();
  return 0;
}

int speed(const std::string& root, const Args& a) {
  need(a, 3);
  Drive d = drive(root, a[1]);
  // atoi gives 0 for text that does not start with a number, and negative values are raised to 0,
  // which means as fast as possible.
  d.speed = std::max(0, std::atoi(a[2].c_str()));
  d.save();
  return 0;
}

int writes(const std::string& root, const Args& a) {
  need(a, 3);
  Drive d = drive(root, a[1]);
  if (a[2] != "cd" && a[2] != "dvd" && a[2] != "bd") throw std::runtime_error("families are cd, dvd or bd");
  d.writes = a[2];
  d.save();
  return 0;
}

int autoload(const std::string& root, const Args& a) {
  need(a, 3);
  Drive d = drive(root, a[1]);
  // Only the exact word "on" switches it on; any other word switches it off.
  d.autoload = a[2] == "on";
  d.save();
  return 0;
}

int reset(const std::string& root, const Args&) {
  // The count is read once, before the first removal, so deleting directories cannot shift the
  // loop's bounds. Only the numbered drive directories are removed.
  for (int i = State::driveCount(root) - 1; i >= 0; --i) fs::remove_all(root + "/drive" + std::to_string(i));
  return 0;
}

}  // namespace

// Returns 0 with the usage on stdout when there are no arguments, 2 with the usage on stderr for
// an unknown command, 1 when a handler throws, and otherwise the handler's own result.
int runControl(const std::vector<std::string>& args) {
  static const std::map<std::string, std::function<int(const std::string&, const Args&)>> commands = {
      {"list", list},   {"add", add},     {"insert", insert}, {"eject", eject},   {"open", tray},
      {"close", tray},  {"show", show},   {"image", image},   {"discs", discs},   {"fault", fault},
      {"speed", speed}, {"autoload", autoload}, {"writes", writes}, {"reset", reset}};
  if (args.empty() || !commands.count(args[0])) {
    fputs(kUsage, args.empty() ? stdout : stderr);
    return args.empty() ? 0 : 2;
  }
  std::string root = State::root();
  try {
    // Skipped for reset, which would otherwise set up drives only to delete them again.
    if (args[0] != "reset") State::ensure(root);
    return commands.at(args[0])(root, args);
  } catch (const std::exception& e) {
    fprintf(stderr, "Velemu: %s\n", e.what());
    return 1;
  }
}

}  // namespace vel::emu
