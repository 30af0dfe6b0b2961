#ifndef OMBIX_DISABLE_SYNC_TO_DISK_HPP
#define OMBIX_DISABLE_SYNC_TO_DISK_HPP

namespace ombix {

/// Stops every later sync of database files to stable storage for the rest of
/// the process. Meant for test runs, where durability costs time and buys nothing.
void disable_sync_to_disk() noexcept;

/// True once `disable_sync_to_disk` has been called in this process.
bool get_disable_sync_to_disk() noexcept;

} // namespace ombix

#endif
