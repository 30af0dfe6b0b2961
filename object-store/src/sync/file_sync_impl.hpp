#ifndef OMBIX_OBJECT_STORE_SYNC_FILE_SYNC_IMPL_HPP
#define OMBIX_OBJECT_STORE_SYNC_FILE_SYNC_IMPL_HPP

// The sync manager's sessions behind the handle's FileSync interface.

namespace ombix {

struct OmbixConfig;

/// Whether the file's key and its sync configuration's key agree (both absent,
/// or equal); throws `std::logic_error` otherwise. Made before the file's sync
/// session is opened. `config` must have a sync configuration.
void check_sync_encryption_key(const OmbixConfig& config);

/// Registers the implementation of FileSync; cheap after the first call.
void register_file_sync();

} // namespace ombix

#endif
