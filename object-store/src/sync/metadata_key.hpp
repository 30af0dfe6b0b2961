#ifndef OMBIX_OBJECT_STORE_SYNC_METADATA_KEY_HPP
#define OMBIX_OBJECT_STORE_SYNC_METADATA_KEY_HPP

// The key of an encrypted sync metadata database: 64 random bytes kept in the
// file "metadata" of a directory private to the owner. The directory is made
// 0700 and the file 0600; a directory or file that is a symbolic link, not
// owned by the effective user, or open to the group or others is refused, so
// nobody else can plant or read the key. The key is never logged or shown.

#include <stdexcept>
#include <string>
#include <vector>

namespace ombix {
namespace keychain {

/// The key store refused an operation; the status code is the system's errno.
class KeychainAccessException : public std::runtime_error {
public:
    explicit KeychainAccessException(int status);
};

/// The key of the store in `directory`: read back when it exists, otherwise made
/// from the random generator and stored first. Throws
/// `KeychainAccessException` when the directory or file cannot be used (EPERM
/// for a wrong owner or mode, ELOOP for a link), and `std::runtime_error`
/// ("Password stored in keychain was not expected size.") when the stored key
/// is not 64 bytes; a stored key is never replaced.
std::vector<char> get_metadata_key(const std::string& directory);

} // namespace keychain
} // namespace ombix

#endif
