#ifndef OMBIX_SYNC_OBJECT_ID_HPP
#define OMBIX_SYNC_OBJECT_ID_HPP

#include "core/util/string_data.hpp"

#include <cstdint>
#include <ostream>
#include <string>

namespace ombix {

/// The file-independent identity of one object of a synchronised table. Ordered
/// by `hi`, then `lo`.
struct ObjectID {
    uint64_t lo = 0;
    uint64_t hi = 0;

    constexpr ObjectID() noexcept = default;
    constexpr ObjectID(uint64_t hi_, uint64_t lo_) noexcept
        : lo(lo_)
        , hi(hi_)
    {
    }

    /// "{hi-lo}", each half in lower-case hexadecimal of at least four digits.
    std::string to_string() const;

    /// Reads "{hi-lo}" with 1 to 16 hexadecimal digits of either case per half.
    /// Throws std::invalid_argument "Invalid object ID." for any other text.
    static ObjectID from_string(StringData text);

    friend constexpr bool operator==(ObjectID a, ObjectID b) noexcept
    {
        return a.hi == b.hi && a.lo == b.lo;
    }
    friend constexpr bool operator!=(ObjectID a, ObjectID b) noexcept
    {
        return !(a == b);
    }
    friend constexpr bool operator<(ObjectID a, ObjectID b) noexcept
    {
        return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
    }
    friend constexpr bool operator>(ObjectID a, ObjectID b) noexcept
    {
        return b < a;
    }
    friend constexpr bool operator<=(ObjectID a, ObjectID b) noexcept
    {
        return !(b < a);
    }
    friend constexpr bool operator>=(ObjectID a, ObjectID b) noexcept
    {
        return !(a < b);
    }
};

std::ostream& operator<<(std::ostream&, ObjectID);

} // namespace ombix

#endif
