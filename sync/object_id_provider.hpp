#ifndef OMBIX_SYNC_OBJECT_ID_PROVIDER_HPP
#define OMBIX_SYNC_OBJECT_ID_PROVIDER_HPP

#include "sync/object_id.hpp"

#include <cstddef>
#include <cstdint>

namespace ombix {
namespace sync {

/// The identity state of a synchronised file that the identity rules cannot
/// compute alone: sequence numbers of tables without primary key and the local
/// values given to string keys after a collision. Kept by the client history.
class ObjectIDProvider {
public:
    /// The value under which the string-keyed object `id` is stored in "!OID":
    /// normally `lo` with its top bit cleared, another value when `id` was
    /// registered after a collision.
    virtual int64_t local_id_for_hashed_object_id(size_t table_ndx, ObjectID id) = 0;
    /// A fresh local value for `incoming`, whose default value is already held
    /// by `colliding` as `colliding_local`; remembered for later look-ups.
    virtual int64_t assign_local_id_after_collision(size_t table_ndx, ObjectID incoming, ObjectID colliding,
                                                    int64_t colliding_local) = 0;
    /// The object `id` of the table was erased: a value registered for it
    /// after a collision is free again.
    virtual void forget_object_id(size_t table_ndx, ObjectID id) = 0;
    /// A fresh identity for an object of a table without primary key.
    virtual ObjectID new_object_id(size_t table_ndx) = 0;
    /// Drops the identity state of an erased table.
    virtual void forget_table(size_t table_ndx) = 0;
    /// The identifier the server gave this file; 0 until it has given one.
    virtual uint64_t client_file_ident() = 0;

    virtual ~ObjectIDProvider() = default;
};

} // namespace sync
} // namespace ombix

#endif
