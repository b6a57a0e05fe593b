#include "protocol/DVDplusRW.h"

#include "burn/DVDWriter.h"
#include "config/Config.h"

namespace vel {

DVDplusRW::DVDplusRW(int descriptor, const ConnectionServices& services, const char* peerName)
    : Server(descriptor, services, peerName), mediumFoundBlank(false) {}

void DVDplusRW::checkWriter() {
  if (config.writerInquired[0]) return;
  Server::checkWriter();
}

void DVDplusRW::run_cdrecordBlank(const char* mode) { blankDVD(*this, mode); }

void DVDplusRW::writeDVD() { vel::writeDVD(*this, mediumFoundBlank); }

}  // namespace vel
