#ifndef OMBIX_TEST_QUERY_TEST_UTIL_HPP
#define OMBIX_TEST_QUERY_TEST_UTIL_HPP

// Small helpers the query tests share.

#include "core/exceptions.hpp"
#include "core/query/query.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace ombix::test {

/// The float (low 32 bits) or double with the bit pattern `bits`.
template <class T>
T from_bits(uint64_t bits)
{
    T v;
    if constexpr (sizeof(T) == 4) {
        const uint32_t b = uint32_t(bits);
        std::memcpy(&v, &b, 4);
    }
    else {
        std::memcpy(&v, &bits, 8);
    }
    return v;
}

/// The kind of the LogicError `f` throws; -1 when it throws none.
inline int logic_error_kind(const std::function<void()>& f)
{
    try {
        f();
    }
    catch (const LogicError& e) {
        return int(e.kind());
    }
    return -1;
}

/// The rows `q` finds, in order.
inline std::vector<size_t> found_rows(Query& q)
{
    Column<int64_t> out(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
    q.find_all(out);
    std::vector<size_t> rows;
    for (size_t i = 0; i < out.size(); ++i)
        rows.push_back(size_t(out.get(i)));
    out.destroy();
    return rows;
}

} // namespace ombix::test

#endif
