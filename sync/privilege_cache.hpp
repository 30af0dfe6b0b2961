#ifndef OMBIX_SYNC_PRIVILEGE_CACHE_HPP
#define OMBIX_SYNC_PRIVILEGE_CACHE_HPP

// The privileges of one user on a file, its classes and its objects, computed
// from the permission schema (sync/permissions.hpp) and kept until cleared.
// Results describe the data as it was when computed: the owner clears the
// cache whenever the group may have changed (refresh, commit, rollback, and
// before each query made inside a write transaction). Belongs to one database
// handle and its thread.

#include "core/group/group.hpp"
#include "core/table/link_view.hpp"
#include "core/util/string_data.hpp"
#include "sync/object_id.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace ombix {
namespace sync {

class PrivilegeCache {
public:
    PrivilegeCache(Group& group, std::string user_id);

    /// The user's privileges on the file (those granted by the "permissions"
    /// list of the "class___Ombix" object 0); 0 without that object or list.
    uint32_t file_privileges();
    /// The user's privileges on the class (through its "class___Class"
    /// object); 0, and not kept, when the class has no such object.
    uint32_t class_privileges(StringData class_name);
    /// The user's privileges on one object: every bit set when its class has
    /// no per-object permissions, 0 when the object or its class is missing or
    /// its list is empty.
    uint32_t object_privileges(StringData class_name, ObjectID id);
    /// Forgets every result.
    void clear() noexcept;

private:
    // Class names are copied in: a caller's string need not outlive the entry.
    struct ObjectKeyLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept
        {
            const StringData a_class(a.first), b_class(b.first);
            return a_class < b_class || (a_class == b_class && a.second < b.second);
        }
    };
    using ObjectKey = std::pair<std::string, ObjectID>;

    Group& m_group;
    const std::string m_user_id;
    std::optional<uint32_t> m_file_privileges;
    std::map<ObjectKey, uint32_t, ObjectKeyLess> m_object_privileges;

    uint32_t privileges_in(const LinkView& permissions);
    /// `row` is the object's row when the caller knows it, else npos.
    uint32_t object_privileges(StringData class_name, ObjectID id, size_t row);
};

} // namespace sync
} // namespace ombix

#endif
