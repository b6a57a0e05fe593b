#include "DiscImage.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
#include <libisofs/libisofs.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace vel::verify {

namespace {

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (iso_init() < 0) throw std::runtime_error("cannot initialise libisofs");
    iso_set_msgs_severities(const_cast<char*>("NEVER"), const_cast<char*>("NEVER"),
                            const_cast<char*>("verify"));
  });
}

// A libisofs data source reading blocks through a descriptor it does not
// own. libisofs frees the structure itself at the last unref.
int readBlock(IsoDataSource* source, uint32_t lba, uint8_t* buffer) {
  int fd = *static_cast<int*>(source->data);
  size_t done = 0;
  while (done < kBlockSize) {
    ssize_t n = pread(fd, buffer + done, kBlockSize - done, static_cast<off_t>(lba) * kBlockSize + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ISO_DATA_SOURCE_FAILURE;
    done += static_cast<size_t>(n);
  }
  return 1;
}

IsoDataSource* descriptorSource(int fd) {
  auto* source = static_cast<IsoDataSource*>(calloc(1, sizeof(IsoDataSource)));
  auto* descriptor = static_cast<int*>(malloc(sizeof(int)));
  if (source == nullptr || descriptor == nullptr) {
    free(source);
    free(descriptor);
    throw std::bad_alloc();
  }
  *descriptor = fd;
  source->refcount = 1;
  source->open = [](IsoDataSource*) { return 1; };
  source->close = [](IsoDataSource*) { return 1; };
  source->read_block = readBlock;
  source->free_data = [](IsoDataSource* s) { free(s->data); };
  source->data = descriptor;
  return source;
}

// The longest name genisoimage's -full-iso9660-filenames writes.
constexpr size_t kIsoNameLength = 31;

// A name as a disc without Rock Ridge or Joliet holds it, with the
// version (";1") and a trailing dot taken off.
std::string plainIsoName(const char* name) {
  std::string plain(name);
  plain.erase(std::min(plain.find(';'), plain.size()));
  if (!plain.empty() && plain.back() == '.') plain.pop_back();
  return plain;
}

// The name the image maker gives a source name on such a disc: upper case,
// characters outside A-Z, 0-9 and "_" as "_", a file's dots but its last
// as "_", cut to kIsoNameLength keeping a file's extension.
std::string isoNameFor(const std::string& name, bool directory) {
  size_t last = directory ? std::string::npos : name.rfind('.');
  std::string mapped;
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool kept = std::isalnum(c) || c == '_' || (c == '.' && (directory || i == last));
    mapped += kept && c < 128 ? static_cast<char>(std::toupper(c)) : '_';
  }
  if (mapped.size() <= kIsoNameLength) return mapped;
  std::string extension = last != std::string::npos ? mapped.substr(last) : "";
  if (extension.size() >= kIsoNameLength) return mapped.substr(0, kIsoNameLength);
  return mapped.substr(0, kIsoNameLength - extension.size()) + extension;
}

// The child of `dir` whose plain ISO 9660 name is what the image maker
// makes of `name` (as a file or as a directory), or null.
IsoNode* plainIsoChild(IsoDir* dir, const std::string& name) {
  std::string asFile = isoNameFor(name, false);
  std::string asDirectory = isoNameFor(name, true);
  IsoDirIter* children = nullptr;
  if (iso_dir_get_children(dir, &children) < 0) return nullptr;
  IsoNode* found = nullptr;
  IsoNode* child = nullptr;
  while (found == nullptr && iso_dir_iter_next(children, &child) == 1) {
    std::string plain = plainIsoName(iso_node_get_name(child));
    if (plain == asFile || plain == asDirectory) found = child;
  }
  iso_dir_iter_free(children);
  return found;
}

}  // namespace

int64_t driveSessionStart(int fd, int maxSpeed) {
  if (maxSpeed > 0) ioctl(fd, CDROM_SELECT_SPEED, maxSpeed);  // a hint; drives may refuse it
  cdrom_multisession ms{};
  ms.addr_format = CDROM_LBA;
  return ioctl(fd, CDROMMULTISESSION, &ms) == 0 && ms.xa_flag ? ms.addr.lba : 0;
}

int64_t isoVolumeBlocks(int fd, int64_t sessionStart) {
  unsigned char pvd[kBlockSize];
  ssize_t n = pread(fd, pvd, sizeof pvd, (sessionStart + 16) * kBlockSize);
  if (n != static_cast<ssize_t>(sizeof pvd) || pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0) return -1;
  // Both-endian 32-bit number at byte 80: the little-endian half first.
  return pvd[80] | (pvd[81] << 8) | (pvd[82] << 16) | (static_cast<int64_t>(pvd[83]) << 24);
}

IsoTree::IsoTree(const DiscLocation& where) {
  initLibrary();
  IsoDataSource* source = descriptorSource(where.file.get());
  IsoReadOpts* options = nullptr;
  iso_read_opts_new(&options, 0);
  iso_read_opts_set_start_block(options, static_cast<uint32_t>(where.sessionStart));
  iso_image_new("verify", &image_);
  IsoReadImageFeatures* features = nullptr;
  int result = iso_image_import(image_, source, options, &features);
  iso_read_opts_free(options);
  iso_data_source_unref(source);
  if (features) iso_read_image_features_destroy(features);
  if (result < 0) {
    iso_image_unref(image_);
    throw std::runtime_error("no ISO 9660 file system found on " + where.name);
  }
}

IsoTree::~IsoTree() { iso_image_unref(image_); }

Iso_Node* IsoTree::find(const std::string& path) const {
  IsoNode* node = reinterpret_cast<IsoNode*>(iso_image_get_root(image_));
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    if (iso_node_get_type(node) != LIBISO_DIR) return nullptr;
    IsoNode* child = nullptr;
    IsoDir* dir = reinterpret_cast<IsoDir*>(node);
    // A disc without Rock Ridge or Joliet names holds only the image
    // maker's ISO 9660 form of each name.
    if (iso_dir_get_node(dir, name.c_str(), &child) != 1) child = plainIsoChild(dir, name);
    if (child == nullptr) return nullptr;
    node = child;
  }
  return node;
}

bool IsoTree::isDirectory(Iso_Node* node) { return iso_node_get_type(node) == LIBISO_DIR; }
bool IsoTree::isFile(Iso_Node* node) { return iso_node_get_type(node) == LIBISO_FILE; }

int64_t IsoTree::fileSize(Iso_Node* node) {
  return static_cast<int64_t>(iso_file_get_size(reinterpret_cast<IsoFile*>(node)));
}

bool IsoTree::readFileInto(Iso_Node* node, void (*sink)(void*, const char*, int64_t), void* context) {
  IsoStream* stream = iso_file_get_stream(reinterpret_cast<IsoFile*>(node));
  if (iso_stream_open(stream) < 0) return false;
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    int n = iso_stream_read(stream, buffer.data(), buffer.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    sink(context, buffer.data(), n);
  }
  iso_stream_close(stream);
  return ok;
}

}  // namespace vel::verify
