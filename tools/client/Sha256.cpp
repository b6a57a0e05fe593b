/*
 * Wraps a libcrypto digest context that is made ready in the constructor, fed by update and
 * finished once by hexDigest.
 */
#include "Sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <new>

namespace vel::client {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(context_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(context_, data, size);
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  std::string hex;
  // Two digits and the terminating null; %02x keeps the leading zero, so byte 10 gives "0a".
  char pair[3];
  for (unsigned int i = 0; i < length; i++) {
    snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace vel::client
