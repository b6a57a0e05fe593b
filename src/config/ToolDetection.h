// ToolDetection is the part of a reload that looks at the outside
// programs and the drives: which program file each program item really
// is, whether the programs that need root rights get them, the programs'
// versions, and the drives found by the bus scan and their inquiries.
// What it learns goes into the Config it was given (the items' active
// values, the version texts, the drive lists). Every program runs through
// Process with stderr joined to stdout, and its output is read by the
// parsers of config/ToolOutput.h. Failures are thrown as Exception* with
// HTML advice.
//
// A short-lived object on the reloading thread, made by Config::reload
// (under the reload lock) or by a test; the Config outlives it.
#pragma once

namespace vel {

class Config;
struct ScannedDrive;

class ToolDetection {
 public:
  // Rules of checkProgram, combined with |.
  enum ProgramRule { kNoRule = 0, kPrivateCopy = 1, kSimulationVariant = 2, kRootRights = 4 };

  explicit ToolDetection(Config& config) : config_(config) {}

  // The reload's steps, in their order: every program item resolved (and
  // growisofs's version checked where DVDs are on); the versions, the
  // grace time, the drives and their inquiries, the raw devices; the audio
  // tools where audio CDs are on.
  void checkPrograms();
  void checkDrives();
  void checkAudioTools();

  // Resolves the program of item `name` from its file value (simulation
  // variant, PATH, private copy in homeDir/bin) and makes the result the
  // item's active value. Throws "Cannot find %s." / "Cannot run %s as root.".
  void checkProgram(const char* name, int rules);
  // Throws unless `path` exists and, when the server is not root, is a
  // set-user-ID root program that the configured group may execute.
  void checkRootRights(const char* path);
  void checkMkisofs();
  void checkCdrecord();
  void checkGracetime();
  void checkGrowisofs();
  void checkMpg123();
  void checkOgg123();
  void checkSox();
  // Runs the bus scan and fills the reader and writer tables.
  void findDrives();
  // Fills writerType and writerInquired of writer `writer` from its inquiry,
  // and writerWritesBD: whether the drive names itself a Blu-ray writer
  // (its product holds "BD", as "BD-RE", "BDR" and "BD-W" drives do).
  void inquire(int writer);
  // Each writer's raw device exists and is readable and writable (skipped
  // in simulation).
  void checkRawDevices();

 private:
  // Bus scan pieces: one drive line of the scan that has a specification.
  void takeScannedDrive(const ScannedDrive& drive, int cdNumber, bool detectReaders, bool detectWriters);
  void checkFoundDrives();

  Config& config_;
};

}  // namespace vel
