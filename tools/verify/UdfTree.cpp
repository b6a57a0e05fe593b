#include "UdfTree.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace vel::verify {

namespace {

// Descriptor tag identifiers.
constexpr uint16_t kAnchorTag = 2;
constexpr uint16_t kPartitionTag = 5;
constexpr uint16_t kLogicalVolumeTag = 6;
constexpr uint16_t kTerminatingTag = 8;
constexpr uint16_t kFileSetTag = 256;
constexpr uint16_t kFileIdentifierTag = 257;
constexpr uint16_t kAllocationExtentTag = 258;
constexpr uint16_t kFileEntryTag = 261;
constexpr uint16_t kExtendedFileEntryTag = 266;

constexpr int64_t kAnchorBlock = 256;    // behind the session start
constexpr int64_t kAnchorSearch = 4096;  // blocks below the ISO 9660 root looked at
constexpr int64_t kMaxVolumeDescriptors = 64;
constexpr int64_t kChunk = 1 << 20;  // bytes handed on at once

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// A descriptor tag whose checksum (of its other 15 bytes) holds.
bool validTag(const uint8_t* tag) {
  unsigned sum = 0;
  for (int i = 0; i < 16; i++)
    if (i != 4) sum += tag[i];
  return (sum & 0xff) == tag[4];
}

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// A file identifier (compression 8: one byte a character, 16: UTF-16 big
// endian) as UTF-8; "" for any other compression.
std::string decodeName(const uint8_t* name, size_t length) {
  std::string out;
  if (length == 0) return out;
  if (name[0] == 8) {
    for (size_t i = 1; i < length; i++) appendUtf8(out, name[i]);
  } else if (name[0] == 16) {
    for (size_t i = 1; i + 1 < length; i += 2) {
      uint32_t c = (name[i] << 8) | name[i + 1];
      if (c >= 0xd800 && c < 0xdc00 && i + 3 < length) {
        uint32_t low = (name[i + 2] << 8) | name[i + 3];
        if (low >= 0xdc00 && low < 0xe000) {
          c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
          i += 2;
        }
      }
      appendUtf8(out, c);
    }
  }
  return out;
}

// A name as the image maker writes it into the UDF part: the characters
// that Joliet names cannot hold (* : ; ? and backslash) as "_".
std::string udfNameFor(std::string name) {
  for (char& c : name)
    if (std::string_view("*:;?\\").find(c) != std::string_view::npos) c = '_';
  return name;
}

}  // namespace

UdfTree::UdfTree(const DiscLocation& where) : fd_(where.file.get()) {
  off_t end = lseek(fd_, 0, SEEK_END);
  mediumBlocks_ = end > 0 ? end / kBlockSize : 0;
  found_ = where.sessionStart >= 0 && findVolume(where.sessionStart);
}

bool UdfTree::readBlocks(int64_t discBlock, int64_t count, uint8_t* out) const {
  if (discBlock < 0 || count < 0 || discBlock > mediumBlocks_ - count) return false;
  int64_t want = count * kBlockSize, done = 0;
  while (done < want) {
    ssize_t n = pread(fd_, out + done, static_cast<size_t>(want - done), discBlock * kBlockSize + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

bool UdfTree::readDescriptor(int64_t discBlock, uint16_t id, uint8_t* block) const {
  return readBlocks(discBlock, 1, block) && validTag(block) && le16(block) == id;
}

// A drive reports the session start 0 for an overwritable disc (DVD+RW,
// BD-RE), where growisofs copies a later session's ISO 9660 descriptors to
// block 16 but block 256 keeps the first session's anchor. There the
// newest anchor is the last one below the root directory that the
// descriptor at block 16 names (an anchor records its own block).
int64_t UdfTree::anchorBlock(int64_t sessionStart) const {
  uint8_t block[kBlockSize];
  if (sessionStart != 0 || !readBlocks(16, 1, block) || block[0] != 1 || memcmp(block + 1, "CD001", 5) != 0)
    return sessionStart + kAnchorBlock;
  int64_t root = le32(block + 158);
  for (int64_t at = root - 1; at >= std::max(kAnchorBlock, root - kAnchorSearch); --at)
    if (readDescriptor(at, kAnchorTag, block) && le32(block + 12) == at) return at;
  return kAnchorBlock;
}

// The anchor names the volume descriptors; of them the partition gives
// where partition block 0 lies, the logical volume where its file set
// lies, and the file set the root directory.
bool UdfTree::findVolume(int64_t sessionStart) {
  uint8_t block[kBlockSize];
  if (!readDescriptor(anchorBlock(sessionStart), kAnchorTag, block)) return false;
  int64_t descriptors = std::min<int64_t>(le32(block + 16) / kBlockSize, kMaxVolumeDescriptors);
  int64_t first = le32(block + 20);
  bool partition = false;
  int64_t fileSet = -1;
  for (int64_t i = 0; i < descriptors && readBlocks(first + i, 1, block) && validTag(block); i++) {
    uint16_t id = le16(block);
    if (id == kTerminatingTag) break;
    if (id == kPartitionTag && !partition) {
      partitionStart_ = le32(block + 188);
      partitionBlocks_ = le32(block + 192);
      partition = true;
    } else if (id == kLogicalVolumeTag && fileSet < 0) {
      if (le32(block + 212) != kBlockSize) return false;
      fileSet = le32(block + 252);
    }
  }
  partitionBlocks_ = std::min(partitionBlocks_, mediumBlocks_ - partitionStart_);
  if (!partition || fileSet < 0 || partitionBlocks_ <= 0 || fileSet >= partitionBlocks_ ||
      !readDescriptor(partitionStart_ + fileSet, kFileSetTag, block))
    return false;
  rootBlock_ = le32(block + 404);
  return rootBlock_ < partitionBlocks_;
}

bool UdfTree::readEntry(int64_t block, Entry& entry) const {
  uint8_t b[kBlockSize];
  if (block < 0 || block >= partitionBlocks_ || !readBlocks(partitionStart_ + block, 1, b) || !validTag(b))
    return false;
  uint16_t id = le16(b);
  if (id != kFileEntryTag && id != kExtendedFileEntryTag) return false;
  bool extended = id == kExtendedFileEntryTag;
  entry = Entry();
  entry.directory = b[27] == 4;
  uint64_t size = le64(b + 56);
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  entry.size = static_cast<int64_t>(size);
  uint64_t attributes = le32(b + (extended ? 208 : 168)), descriptors = le32(b + (extended ? 212 : 172));
  uint64_t start = extended ? 216 : 176;
  if (start + attributes + descriptors > kBlockSize) return false;
  const uint8_t* ads = b + start + attributes;
  int type = le16(b + 34) & 7;
  if (type == 3) {
    entry.isEmbedded = true;
    entry.embedded.assign(ads, ads + descriptors);
    return size <= descriptors;
  }
  return type <= 1 && addExtents(ads, static_cast<int64_t>(descriptors), type, entry);
}

// Short (type 0, 8 bytes) or long (type 1, 16 bytes) allocation
// descriptors: 30 bits of length, 2 of kind (0 recorded, 1 and 2 zeros,
// 3 the list goes on in an allocation extent descriptor), then the
// partition block. Ends at a length of 0, at the list's end or after
// kMaxExtents descriptors (a chain of lists that loops ends there too).
bool UdfTree::addExtents(const uint8_t* ads, int64_t length, int type, Entry& entry) const {
  const int64_t step = type == 0 ? 8 : 16;
  std::vector<uint8_t> list(ads, ads + length);
  int64_t at = 0;
  for (int steps = 0; at + step <= static_cast<int64_t>(list.size()); steps++) {
    if (steps >= kMaxExtents) return false;
    uint32_t raw = le32(&list[at]);
    int64_t bytes = raw & 0x3fffffff, block = le32(&list[at + 4]);
    int kind = static_cast<int>(raw >> 30);
    if (bytes == 0) break;
    if (kind == 3) {
      uint8_t next[kBlockSize];
      if (block >= partitionBlocks_ || !readDescriptor(partitionStart_ + block, kAllocationExtentTag, next))
        return false;
      uint32_t nextLength = le32(next + 20);
      if (nextLength > kBlockSize - 24) return false;
      list.assign(next + 24, next + 24 + nextLength);
      at = 0;
      continue;
    }
    entry.extents.push_back({block, bytes, kind != 0});
    at += step;
  }
  return true;
}

bool UdfTree::readData(const Entry& entry, Sink sink, void* context) const {
  if (entry.isEmbedded) {
    sink(context, reinterpret_cast<const char*>(entry.embedded.data()), entry.size);
    return true;
  }
  std::vector<uint8_t> buffer(kChunk);
  int64_t left = entry.size;
  for (const Extent& extent : entry.extents) {
    if (left == 0) break;
    int64_t bytes = std::min(extent.bytes, left);
    int64_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
    if (!extent.zeros && (extent.block < 0 || extent.block > partitionBlocks_ - blocks)) return false;
    if (extent.zeros) std::fill(buffer.begin(), buffer.end(), 0);
    for (int64_t done = 0; done < bytes;) {
      int64_t n = std::min(kChunk, bytes - done);
      if (!extent.zeros && !readBlocks(partitionStart_ + extent.block + done / kBlockSize,
                                       (n + kBlockSize - 1) / kBlockSize, buffer.data()))
        return false;
      sink(context, reinterpret_cast<const char*>(buffer.data()), n);
      done += n;
    }
    left -= bytes;
  }
  return left == 0;
}

// The partition block of the entry named `name` (as given, or in the image
// maker's form) in `directory`, read whole up to kMaxDirectoryBytes.
bool UdfTree::findChild(const Entry& directory, const std::string& name, int64_t& block) const {
  if (!directory.directory || directory.size > kMaxDirectoryBytes) return false;
  std::vector<uint8_t> data;
  auto append = [](void* c, const char* bytes, int64_t n) {
    static_cast<std::vector<uint8_t>*>(c)->insert(static_cast<std::vector<uint8_t>*>(c)->end(), bytes,
                                                  bytes + n);
  };
  if (!readData(directory, append, &data)) return false;
  const std::string written = udfNameFor(name);
  int64_t fallback = -1;
  for (size_t at = 0; at + 38 <= data.size();) {
    const uint8_t* fid = &data[at];
    if (!validTag(fid) || le16(fid) != kFileIdentifierTag) return false;
    size_t nameLength = fid[19], use = le16(fid + 36);
    size_t length = (38 + use + nameLength + 3) & ~static_cast<size_t>(3);
    if (at + 38 + use + nameLength > data.size()) return false;
    bool skipped = (fid[18] & 0x0c) != 0;  // deleted, or the parent's entry
    std::string entryName = skipped ? "" : decodeName(fid + 38 + use, nameLength);
    if (!entryName.empty() && entryName == name) {
      block = le32(fid + 24);
      return true;
    }
    if (!entryName.empty() && entryName == written && fallback < 0) fallback = le32(fid + 24);
    at += length;
  }
  block = fallback;
  return fallback >= 0;
}

bool UdfTree::findEntry(const std::string& path, Entry& entry) const {
  if (!found_ || !readEntry(rootBlock_, entry)) return false;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    int64_t block = -1;
    if (!findChild(entry, name, block) || !readEntry(block, entry)) return false;
  }
  return true;
}

int64_t UdfTree::fileSize(const std::string& path) const {
  Entry entry;
  return findEntry(path, entry) && !entry.directory ? entry.size : -1;
}

bool UdfTree::readFileInto(const std::string& path, Sink sink, void* context) const {
  Entry entry;
  return findEntry(path, entry) && !entry.directory && readData(entry, sink, context);
}

}  // namespace vel::verify
