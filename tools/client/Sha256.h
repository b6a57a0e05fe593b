// Sha256: the SHA-256 digest of a byte stream fed in pieces, for the
// receipt that lets a user prove later what was sent to the disc. A thin
// owner of a libcrypto digest context. One object per stream; not shared
// between threads.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace vel::client {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  // The digest as 64 lower-case hexadecimal digits; the object is then
  // spent (start a new one for the next stream).
  std::string hexDigest();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace vel::client
