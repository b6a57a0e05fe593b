// Receipt: the record of a burn that a user keeps to prove later what is
// on the disc: when and where it was written, the options sent, each
// uploaded file's name on the disc, size and SHA-256, every line the
// server sent during the burn and its final reply, and the verify result.
// A text file, written whole to a temporary name and renamed into place.
#pragma once

#include <string>
#include <vector>

#include "UploadPlan.h"

namespace vel::client {

struct ReceiptData {
  std::string command;                // "burn", "audio", ...
  std::string server;                 // "host:port"
  std::vector<std::string> greeting;  // the server's greeting lines
  std::vector<std::string> options;   // the option commands sent
  std::vector<std::string> burnLines; // the lines during the burn
  std::string result;                 // the final reply
  std::string verify;                 // the verify program's last line, or ""
  const std::vector<UploadItem>* items = nullptr;
};

// The receipt's text.
std::string receiptText(const ReceiptData& data);
// Writes it to `path`. Throws ClientError(kExitFailed) when it cannot.
void writeReceipt(const std::string& path, const ReceiptData& data);

}  // namespace vel::client
