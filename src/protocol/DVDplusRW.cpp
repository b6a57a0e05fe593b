#include "protocol/DVDplusRW.h"

#include "burn/DVDWriter.h"
#include "burn/Media.h"
#include "config/Config.h"

namespace vel {

DVDplusRW::DVDplusRW(int descriptor, const ConnectionServices& services, const char* peerName)
    : Server(descriptor, services, peerName), mediumFoundBlank(false) {}

void DVDplusRW::checkWriter(int medium) {
  // The media added after DVD+RW and DVD+R also need the DVD tools, which
  // the tool detection looks for only with DVDSupport on (DVD+RW and DVD+R
  // keep their old check).
  bool plus = medium == Options::kMediumDVDplusRW || medium == Options::kMediumDVDplusR;
  bool tools = plus || config.getActiveBoolean("DVDSupport");
  if (tools && config.writerCanWrite(0, mediumByCode(medium).family == MediumFamily::kBD)) return;
  Server::checkWriter(medium);
}

void DVDplusRW::run_cdrecordBlank(const char* mode) { blankDVD(*this, mode); }

void DVDplusRW::writeDVD() { vel::writeDVD(*this, mediumFoundBlank); }

}  // namespace vel
