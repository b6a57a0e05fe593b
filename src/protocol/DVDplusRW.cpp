#include "protocol/DVDplusRW.h"

#include "config/Config.h"

namespace vel {

DVDplusRW::DVDplusRW(int descriptor, const ConnectionServices& services)
    : Server(descriptor, services), mediumFoundBlank(false) {}

void DVDplusRW::checkWriter() {
  if (config.writerInquired[0]) return;
  Server::checkWriter();
}

}  // namespace vel
