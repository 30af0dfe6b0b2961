#include "sync/sha1.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace ombix {
namespace sync {

void sha1(const unsigned char* in, size_t size, unsigned char* out)
{
    // EVP_Digest manages its own context; the digest is 20 bytes for SHA-1.
    unsigned int length = 0;
    if (EVP_Digest(in, size, out, &length, EVP_sha1(), nullptr) != 1 || length != 20)
        throw std::runtime_error("SHA-1 digest failed");
}

} // namespace sync
} // namespace ombix
