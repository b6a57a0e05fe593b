// Sha256: the SHA-256 digest of a byte stream fed in pieces, for the
// receipt that lets a user prove later what was sent to the disc. One
// object per stream; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vel::client {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t size);
  // The digest as 64 lower-case hexadecimal digits; the object is then
  // spent (start a new one for the next stream).
  std::string hexDigest();

 private:
  void block(const uint8_t* data);

  uint32_t state_[8];
  uint8_t pending_[64];
  size_t pendingSize_ = 0;
  uint64_t totalBytes_ = 0;
};

}  // namespace vel::client
