/*
 * Builds the whole receipt as one string, then puts it in place with a rename. writeReceipt calls
 * receiptText, writes the result to a ".part" file beside the target and renames it only after
 * both the write and the close succeeded. A receipt already at the path therefore stays intact
 * when writing fails.
 */
#include "Receipt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ClientError.h"

namespace vel::client {

namespace {

// A name on one line: line feeds and backslashes escaped.
std::string oneLine(const std::string& text) {
  // Escaping backslashes too keeps the form reversible: a line feed and a literal backslash
  // followed by "n" give different text.
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string utcNow() {
  time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

void section(std::string& out, const char* title, const std::vector<std::string>& lines) {
  out += std::string(title) + ":\n";
  for (const std::string& line : lines) out += "  " + oneLine(line) + "\n";
}

}  // namespace

std::string receiptText(const ReceiptData& data) {
  std::string out = "Velclient receipt\n";
  out += "date: " + utcNow() + "\n";
  out += "server: " + data.server + "\n";
  out += "command: " + data.command + "\n";
  out += "result: " + oneLine(data.result) + "\n";
  out += "verify: " + (data.verify.empty() ? std::string("not run") : oneLine(data.verify)) + "\n";
  section(out, "greeting", data.greeting);
  section(out, "options", data.options);
  out += "files (SHA-256, size in bytes, name on the disc or track):\n";
  if (data.items != nullptr) {
    int track = 0;
    for (const UploadItem& item : *data.items) {
      // A folder has no content of its own to hash, so it gets no line.
      if (item.kind == UploadItem::Kind::kDirectory) continue;
      // Tracks count from 1 in item order, as in "track 1 (wav) song.wav".
      std::string name = item.kind == UploadItem::Kind::kTrack
                             ? "track " + std::to_string(++track) + " (" + item.type + ") " + item.name
                             : item.name;
      out += "  " + item.sha256 + "  " + std::to_string(item.size) + "  " + oneLine(name) + "\n";
    }
  }
  section(out, "server lines during the burn", data.burnLines);
  return out;
}

void writeReceipt(const std::string& path, const ReceiptData& data) {
  std::string text = receiptText(data);
  std::string temporary = path + ".part";
  FILE* out = fopen(temporary.c_str(), "w");
  bool written = out != nullptr && fwrite(text.data(), 1, text.size(), out) == text.size();
  // Closing flushes buffered data, so a full disk may show only here. It also runs after a short
  // write, to release the stream.
  if (out != nullptr && fclose(out) != 0) written = false;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    // Copied first, because unlink can overwrite errno.
    std::string reason = strerror(errno);
    unlink(temporary.c_str());
    throw ClientError(kExitFailed, "cannot write the receipt " + path + ": " + reason);
  }
}

}  // namespace vel::client
