#ifndef OMBIX_SYNC_SHA1_HPP
#define OMBIX_SYNC_SHA1_HPP

#include <cstddef>

namespace ombix {
namespace sync {

/// Writes the 20-byte SHA-1 digest of `size` bytes at `in` to `out`. Throws
/// std::runtime_error only if the digest library itself fails.
void sha1(const unsigned char* in, size_t size, unsigned char* out);

} // namespace sync
} // namespace ombix

#endif
