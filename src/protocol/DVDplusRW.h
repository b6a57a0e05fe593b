// DVDplusRW is the command session that every connection runs: a Server
// that can also write DVD+RW and DVD+R media. Here it adds the writer
// check that setMedium asks for; the DVD writing and blanking runs join it
// with the burning engine. Owned by the connection thread, like Server.
#pragma once

#include "protocol/Server.h"

namespace vel {

class DVDplusRW : public Server {
 public:
  DVDplusRW(int descriptor, const ConnectionServices& services, const char* peerName = nullptr);

  // Accepts when the first configured writer answered the drive inquiry;
  // otherwise throws its description + " does not seem to be a DVD+RW
  // writer".
  void checkWriter() override;

  // DVD+RW media are blanked with growisofs, others with cdrecord.
  void run_cdrecordBlank(const char* mode) override;
  // Writes the session onto a DVD+RW or DVD+R with growisofs.
  void writeDVD() override;

  // Set when a DVD write found a blank medium; cleared before each write.
  bool mediumFoundBlank;
};

}  // namespace vel
