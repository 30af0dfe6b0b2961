#ifndef OMBIX_ARRAY_SEARCH_HPP
#define OMBIX_ARRAY_SEARCH_HPP

#include "core/array/query_state.hpp"

#include <cstddef>
#include <cstdint>

// Run-time selection of the search kernel for a condition code, an action
// code and a node's width (the kernels themselves are core/array_kernels.hpp).

namespace ombix {

/// Searches positions [start, end) of the node payload `data` (`size`
/// elements of `width` bits) with the kernel of condition code `condition`
/// (0 Equal, 1 NotEqual, 2 Greater, 3 Less, 5 Always, 6 NotNull) and action
/// code `action` (the values of `Action`). A width that is none of 1, 2, 4,
/// 8, 16, 32, 64 is searched as width 0. Codes without a kernel (condition 4
/// or above 6, action 6 or above 7), and `Action::Callback` without a
/// callback, return false and leave the state alone. Otherwise the kernel's
/// result: true when the search goes on with the next node.
bool search_payload(uint32_t condition, uint32_t action, const char* data, size_t size, size_t width,
                    int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
                    bool nullable, bool find_null, IndexCallback callback = {});

/// The same for one condition C (Equal, NotEqual, Greater, Less, Always or NotNull).
template <class C>
bool search_payload(uint32_t action, const char* data, size_t size, size_t width, int64_t value, size_t start,
                    size_t end, size_t base, QueryState<int64_t>& state, bool nullable, bool find_null,
                    IndexCallback callback = {});

} // namespace ombix

#endif
