#include "burn/Options.h"

#include <cstring>

namespace vel {

Options::Options() : protocol(1), bootImage_(nullptr), volumeID_(nullptr) { reset(0); }

Options::~Options() {
  replace(bootImage_, nullptr);
  replace(volumeID_, nullptr);
}

void Options::reset(int defaultSpeed) {
  // A protocol 1 client gets a closed disc with Joliet and Rock Ridge names
  // unless it says otherwise; later clients switch on what they want.
  int protocolOneDefault = protocol == 1 ? 1 : 0;
  blankTOC = 0;
  replace(bootImage_, nullptr);
  burnOffline = 0;
  closeCD = protocolOneDefault;
  copies = 1;
  DAO = 0;
  DVDVideo = 0;
  format = 0;
  HFS = 0;
  hideContents = 0;
  joliet = protocolOneDefault;
  laserOff = 0;
  medium = kMediumCD;
  overburn = 0;
  rockRidge = protocolOneDefault;
  speed = defaultSpeed;
  verify = 0;
  warnIfNotEmpty = 0;
}

void Options::setBootImage(const char* name) { replace(bootImage_, name); }

void Options::setVolumeID(const char* id) { replace(volumeID_, id); }

void Options::replace(char*& field, const char* value) {
  delete[] field;
  field = nullptr;
  if (value == nullptr) return;
  size_t n = strlen(value);
  field = new char[n + 1];
  memcpy(field, value, n + 1);
}

}  // namespace vel
