#ifndef OMBIX_OBJECT_STORE_UTIL_UUID_HPP
#define OMBIX_OBJECT_STORE_UTIL_UUID_HPP

#include <string>

namespace ombix {
namespace util {

/// A new random version-4 UUID: 36 characters, lower-case hexadecimal digits in
/// groups of 8-4-4-4-12 separated by "-". The process-wide generator is seeded
/// from "/dev/urandom" on first use (when that fails, the call throws the
/// standard library's error and the next call tries again). Safe to call from
/// several threads at once.
std::string random_uuid_string();

} // namespace util
} // namespace ombix

#endif
