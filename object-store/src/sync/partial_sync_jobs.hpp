#ifndef OMBIX_OBJECT_STORE_SYNC_PARTIAL_SYNC_JOBS_HPP
#define OMBIX_OBJECT_STORE_SYNC_PARTIAL_SYNC_JOBS_HPP

// The writes of partial sync, queued on the coordinator's background worker.
// Each job opens the file on its own (no database handle), writes in one
// transaction, tells the file's sync session of the commit (so that it is
// uploaded) and wakes the listeners of the file's handles, then calls its
// completion callback on the worker thread, with the version of the file from
// which on its outcome shows (0 when the job failed): a handle that has not
// reached it still sees the rows as they were.

#include "object-store/src/object.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace ombix {
namespace partial_sync {

/// Handle's thread. Writes the row of `name` for `query` over `object_type`,
/// adding the type's matches column when missing; a row of that name with
/// another query or type fails the job with a `std::runtime_error`, and one
/// with the same values is left as it is. `done` gets the job's exception,
/// null on success.
void enqueue_registration(const Ombix& ombix, std::string object_type, std::string query, std::string name,
                          std::function<void(std::exception_ptr, uint64_t)> done);

/// Handle's thread, reading or in a write. Removes the row of `row_object`
/// as it is in the newest version, when it still exists. `done` gets null, or
/// the exception that stopped the job.
void enqueue_unregistration(const Object& row_object, std::function<void(std::exception_ptr, uint64_t)> done);

} // namespace partial_sync
} // namespace ombix

#endif
