#include "UdfTree.h"

#include <unistd.h>

extern "C" {
#include <udfread/blockinput.h>
#include <udfread/udfread.h>
}

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace vel::verify {

// The blocks libudfread reads, as it asks for them. It looks for the
// volume recognition area (blocks 16 to 31) and the anchor (block 256) from
// block 0; the image maker puts those of a later session at the same
// places behind the session start, but writes every other UDF address of
// the session counted from block 0 of the disc. So those two areas are
// read behind the session start, every other block where it is asked for.
// Every read ends at the end of what the descriptor holds.
struct UdfTree::Blocks {
  udfread_block_input input;  // first: libudfread hands back its address
  int fd = -1;
  int64_t sessionStart = 0;
  int64_t count = 0;  // blocks the descriptor holds

  static bool isSessionRelative(int64_t lba) { return (lba >= 16 && lba < 32) || lba == 256; }

  int64_t discBlock(int64_t lba) const { return isSessionRelative(lba) ? sessionStart + lba : lba; }

  // Reads `blocks` blocks from disc block `first`; the number read.
  int64_t readRun(int64_t first, int64_t blocks, char* buffer) const {
    blocks = std::clamp<int64_t>(count - first, 0, blocks);
    int64_t want = blocks * kBlockSize, done = 0;
    while (done < want) {
      ssize_t n = pread(fd, buffer + done, static_cast<size_t>(want - done), first * kBlockSize + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    return done / kBlockSize;
  }

  // libudfread's read: the blocks from `lba` on, one by one where a
  // session-relative block lies among them, else in one run.
  static int read(udfread_block_input* input, uint32_t lba, void* buffer, uint32_t blocks, int) {
    const Blocks& self = *reinterpret_cast<const Blocks*>(input);
    char* out = static_cast<char*>(buffer);
    int64_t end = static_cast<int64_t>(lba) + blocks;
    bool mixed = lba < 257 && end > 16;
    if (!mixed) return static_cast<int>(self.readRun(lba, blocks, out));
    int64_t done = 0;
    for (int64_t at = lba; at < end && self.readRun(self.discBlock(at), 1, out + done * kBlockSize) == 1;
         ++at)
      ++done;
    return static_cast<int>(done);
  }

  static uint32_t size(udfread_block_input* input) {
    const Blocks& self = *reinterpret_cast<const Blocks*>(input);
    return static_cast<uint32_t>(std::min<int64_t>(self.count, UINT32_MAX));
  }
};

namespace {

// A name as the image maker writes it into the UDF part: the characters
// that Joliet names cannot hold (* : ; ? and backslash) as "_".
std::string udfNameFor(std::string name) {
  for (char& c : name)
    if (std::string_view("*:;?\\").find(c) != std::string_view::npos) c = '_';
  return name;
}

// Opens `name` in `dir` with `open`, as given or else in the image maker's
// form; null when neither is there.
template <class T, class Open>
T* openNamed(UDFDIR* dir, const std::string& name, Open open) {
  T* found = open(dir, name.c_str());
  std::string written = udfNameFor(name);
  if (found == nullptr && written != name) found = open(dir, written.c_str());
  return found;
}

// The file at `path` below the root, looked up name by name (a name may
// hold any character but '/'); null when there is none.
UDFFILE* openUdfFile(udfread* udf, const std::string& path) {
  UDFDIR* dir = udfread_opendir(udf, "/");
  size_t pos = 0;
  while (dir != nullptr) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) {
      UDFFILE* file = openNamed<UDFFILE>(dir, path.substr(pos), udfread_file_openat);
      udfread_closedir(dir);
      return file;
    }
    UDFDIR* below = openNamed<UDFDIR>(dir, path.substr(pos, end - pos), udfread_opendir_at);
    udfread_closedir(dir);
    dir = below;
    pos = end + 1;
  }
  return nullptr;
}

}  // namespace

UdfTree::UdfTree(const DiscLocation& where) : blocks_(std::make_unique<Blocks>()) {
  blocks_->input.close = [](udfread_block_input*) { return 0; };  // the descriptor is the caller's
  blocks_->input.read = Blocks::read;
  blocks_->input.size = Blocks::size;
  blocks_->fd = where.file.get();
  blocks_->sessionStart = where.sessionStart;
  off_t end = lseek(where.file.get(), 0, SEEK_END);
  blocks_->count = end > 0 ? end / kBlockSize : 0;
  if (where.sessionStart < 0 || blocks_->count <= where.sessionStart + 256) return;
  udf_ = udfread_init();
  if (udf_ != nullptr && udfread_open_input(udf_, &blocks_->input) < 0) {
    udfread_close(udf_);
    udf_ = nullptr;
  }
}

UdfTree::~UdfTree() {
  if (udf_ != nullptr) udfread_close(udf_);
}

int64_t UdfTree::fileSize(const std::string& path) const {
  UDFFILE* file = udf_ != nullptr ? openUdfFile(udf_, path) : nullptr;
  if (file == nullptr) return -1;
  int64_t size = udfread_file_size(file);
  udfread_file_close(file);
  return size;
}

bool UdfTree::readFileInto(const std::string& path, void (*sink)(void*, const char*, int64_t),
                           void* context) const {
  UDFFILE* file = udf_ != nullptr ? openUdfFile(udf_, path) : nullptr;
  if (file == nullptr) return false;
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = udfread_file_read(file, buffer.data(), buffer.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    sink(context, buffer.data(), n);
  }
  udfread_file_close(file);
  return ok;
}

}  // namespace vel::verify
