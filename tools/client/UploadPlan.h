// UploadPlan: what an upload sends, worked out from the command line
// before anything is sent: every file and folder below the given paths
// (folders recursively, in name order, each folder after its contents so
// that its time is set last), and audio or image files as tracks of their
// own. Each item keeps its local path, its name in the session, size,
// mode and time, and after the upload its SHA-256 and the server's error.
// Built and used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel::client {

struct UploadItem {
  enum class Kind { kFile, kDirectory, kTrack };
  Kind kind = Kind::kFile;
  std::string source;   // local path
  std::string name;     // name in the session's data track; for kTrack the user's file
  std::string type;     // track type for kTrack: "wav", "mp3", "ogg", "iso"
  uint64_t size = 0;
  unsigned mode = 0644;
  long long time = 0;
  std::string sha256;   // of the bytes sent (filled by the upload)
  std::string error;    // the server's or the client's error text, empty on success
};

// Items for a data disc. A path names a file or folder that appears under
// its own name at the root of the disc; a folder path ending in "/" puts
// the folder's contents at the root instead. Symbolic links are followed
// (a link back into a folder being walked, or to a folder above the one
// that holds it, is left out with a warning); sockets, pipes and devices
// are left out with a warning in `warnings`. Throws ClientError
// (kExitFailed) when a path does not exist, (kExitUsage) when two paths
// would give the disc's root the same name.
std::vector<UploadItem> dataItems(const std::vector<std::string>& paths,
                                  std::vector<std::string>* warnings);

// One track item for `path` of the given type.
UploadItem trackItem(const std::string& path, const std::string& type);

// Total bytes of the items.
uint64_t totalBytes(const std::vector<UploadItem>& items);

}  // namespace vel::client
