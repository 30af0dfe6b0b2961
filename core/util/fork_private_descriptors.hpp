#ifndef OMBIX_UTIL_FORK_PRIVATE_DESCRIPTORS_HPP
#define OMBIX_UTIL_FORK_PRIVATE_DESCRIPTORS_HPP

#include <sys/types.h>

namespace ombix {
namespace util {

/// Descriptors that a process forked from this one does not share.
///
/// A flock or an open-file-description lock belongs to the open file
/// description, which fork() gives the child too: a child that outlives its
/// parent would keep the parent's locks alive, and one that unlocked would
/// drop them for both. In a forked child each descriptor opened here is
/// replaced, under the same number, by one that every call but close()
/// refuses (EBADF): the locks stay the parent's alone, nothing the child opens
/// later takes that number, and the child's own use of the parent's handle
/// fails instead of reaching the parent's files. A map of such a file holds
/// the description too: File leaves those maps out of a forked child.

/// open(2) with O_CLOEXEC added; no fork of another thread comes between the
/// open and the descriptor's entry. -1 with errno as open sets it.
int open_fork_private(const char* path, int flags, mode_t mode) noexcept;
/// Before the descriptor of `open_fork_private` is closed.
void forget_fork_private(int fd) noexcept;

} // namespace util
} // namespace ombix

#endif
