// Options is the burn option record of one command-protocol connection:
// what the client asked for with the set... commands. The connection's
// Server owns it; the burning operations read it when they build the tool
// command lines. One thread only, no lock. The two texts (boot image and
// volume ID) are owned copies; null means none.
#pragma once

namespace vel {

class Options {
 public:
  // Medium codes (Media.h has what each needs; 1 is not used).
  static constexpr int kMediumCD = 0;
  static constexpr int kMediumDVDplusRW = 2;
  static constexpr int kMediumDVDplusR = 3;
  static constexpr int kMediumDVDminusR = 4;
  static constexpr int kMediumDVDminusRW = 5;
  static constexpr int kMediumBDR = 6;
  static constexpr int kMediumBDRE = 7;

  // Protocol 1, no boot image, no volume ID, then reset(0); the owner
  // resets it with the configured default speed before use.
  Options();
  ~Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // Back to the defaults of the current protocol version; the protocol
  // and the volume ID stay, the boot image is released; the speed becomes
  // `defaultSpeed` (the configured one, handed in by the caller).
  void reset(int defaultSpeed);

  // Replace the owned texts with copies (null clears).
  void setBootImage(const char* name);
  void setVolumeID(const char* id);
  // The texts, or null when none is set; owned by the record.
  const char* bootImage() const { return bootImage_; }
  const char* volumeID() const { return volumeID_; }

  int protocol;
  int blankTOC;
  int burnOffline;
  int closeCD;
  int copies;
  int DAO;
  int DVDVideo;
  int format;
  int HFS;
  int hideContents;
  int joliet;
  int laserOff;
  int medium;
  int overburn;
  int rockRidge;
  int speed;
  int verify;
  int warnIfNotEmpty;

 private:
  static void replace(char*& field, const char* value);

  char* bootImage_;
  char* volumeID_;
};

}  // namespace vel
