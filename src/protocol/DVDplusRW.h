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

  // Accepts when the first configured writer can write the medium's
  // family (a DVD medium: it answered the drive inquiry; a BD medium: it
  // also names itself a BD writer) and, for the media other than DVD+RW
  // and DVD+R, DVDSupport is on; otherwise the refusal of
  // Server::checkWriter.
  void checkWriter(int medium) override;

  // DVD+RW and BD-RE are blanked with growisofs, DVD-RW with
  // dvd+rw-format, others with cdrecord.
  void run_cdrecordBlank(const char* mode) override;
  // Writes the session onto a DVD or BD medium with growisofs.
  void writeDVD() override;

  // Set when a DVD write found a blank medium; cleared before each write.
  bool mediumFoundBlank;
};

}  // namespace vel
