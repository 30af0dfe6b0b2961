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
/// replaced, under the same number, by one on which reads, writes, maps and
/// locks fail (EBADF) and only close() succeeds: the locks stay the parent's
/// alone, and nothing the child opens later takes that number. A map of such
/// a file holds the description too: File leaves those maps out of a forked
/// child, so memory the parent's objects point at is not there in the child,
/// and writing through them would end the child with SIGSEGV. The objects
/// above (a session of the file) refuse every call in a process other than
/// the one that opened them, and when destroyed there only close these
/// descriptors, never touching the maps.

/// open(2) with O_CLOEXEC added; no fork of another thread comes between the
/// open and the descriptor's entry. -1 with errno as open sets it.
int open_fork_private(const char* path, int flags, mode_t mode) noexcept;
/// Closes a descriptor of `open_fork_private`: no fork of another thread comes
/// between its leaving the list and its close, which would give the child
/// the real descriptor, and with it the locks. close(2)'s result.
int close_fork_private(int fd) noexcept;

/// Whether a process forked from this one may still hold its copies of the
/// descriptors above: it was forked while there were any and has not yet
/// replaced them (a matter of microseconds, unless the machine is loaded).
/// A fork that failed, or a child killed before it replaced them, counts for
/// good: a caller that waits for such children waits as long as it would
/// without knowing.
bool forked_child_may_hold_copies() noexcept;

} // namespace util
} // namespace ombix

#endif
