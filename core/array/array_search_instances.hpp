/*
 * Maps an action code and a bit width to a kernel through constant tables of function pointers,
 * one table per condition. The run-time `search_payload<C>` checks the action, turns the width
 * into a column and calls the entry; the `Array::find` templates feed it, or a kernel directly,
 * with the node's own fields. The macros at the end force these templates into object code,
 * because callers elsewhere see only declarations. Table order, action codes and `width_slot` must
 * agree, since nothing checks them against each other.
 */
#ifndef OMBIX_ARRAY_SEARCH_INSTANCES_HPP
#define OMBIX_ARRAY_SEARCH_INSTANCES_HPP

#include "core/array/array.hpp"
#include "core/array/array_kernels.hpp"
#include "core/array/array_search.hpp"

#include <array>

// The definitions behind every search kernel entry point, included only by the
// array_search_<condition>.cpp files: each instantiates one condition, so the
// kernels (hundreds of them) compile in parallel instead of in one long unit.

namespace ombix::search_instances {

using Kernel = bool (*)(const char*, size_t, int64_t, size_t, size_t, size_t, QueryState<int64_t>&, IndexCallback,
                        bool, bool);

constexpr size_t action_slots = 8; // codes 0..7; 6 has no kernel
constexpr size_t width_slots = 8;  // 0, 1, 2, 4, 8, 16, 32, 64

// The column order has to match `width_slot`: width 16, for example, gives slot 5, and entry 5
// here is the kernel for 16 bits. Swapping two entries would still compile but read elements at
// the wrong width.
template <class C, Action A>
constexpr std::array<Kernel, width_slots> widths_of = {
    &search::find<C, A, 0>,  &search::find<C, A, 1>,  &search::find<C, A, 2>,  &search::find<C, A, 4>,
    &search::find<C, A, 8>,  &search::find<C, A, 16>, &search::find<C, A, 32>, &search::find<C, A, 64>,
};

// The row number is the action code, so the rows must follow the values of `Action`: `FindFirst`
// is row 0, `Count` row 4, `Callback` row 7. Row 6 is value-initialised and holds null pointers;
// it keeps `Callback` at its own code and must not be called.
template <class C>
constexpr std::array<std::array<Kernel, width_slots>, action_slots> kernels_of = {
    widths_of<C, Action::FindFirst>, widths_of<C, Action::Sum>,   widths_of<C, Action::Max>,
    widths_of<C, Action::Min>,       widths_of<C, Action::Count>, widths_of<C, Action::FindAll>,
    std::array<Kernel, width_slots>{}, widths_of<C, Action::Callback>,
};

// Powers of two from 1 to 64 map to 1 through 7. Width 0 and every unlisted width, such as 3 or
// 128, fall to slot 0, so the result is a valid column for any input.
inline size_t width_slot(size_t width) noexcept
{
    switch (width) {
        case 1: return 1;
        case 2: return 2;
        case 4: return 3;
        case 8: return 4;
        case 16: return 5;
        case 32: return 6;
        case 64: return 7;
        default: return 0;
    }
}

} // namespace ombix::search_instances

namespace ombix {

template <class C>
bool search_payload(uint32_t action, const char* data, size_t size, size_t width, int64_t value, size_t start,
                    size_t end, size_t base, QueryState<int64_t>& state, bool nullable, bool find_null,
                    IndexCallback callback)
{
    // This must come before the lookup: a code of 8 or more would index past the table, and code 6
    // would fetch a null pointer and call it.
    if (action >= search_instances::action_slots || action == 6)
        return false;
    // With action 4 and width 8, for example, this reads row 4, column 4, which is
    // `search::find<C, Action::Count, 8>`.
    const auto kernel = search_instances::kernels_of<C>[action][search_instances::width_slot(width)];
    // The kernel takes the callback before the two flags, unlike this function, where it comes
    // last.
    return kernel(data, size, value, start, end, base, state, callback, nullable, find_null);
}

// Condition fixed, action and width still chosen at run time; the width is the node's current one.
template <class C>
bool Array::find(uint32_t action, int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
                 bool nullable, bool find_null, IndexCallback callback) const
{
    return search_payload<C>(action, m_data, m_size, m_width, value, start, end, base, state, nullable, find_null,
                             callback);
}

// Everything is fixed at compile time, so no table is involved. W is not compared with `m_width`;
// the caller must pick the instance that matches the node.
template <class C, Action A, size_t W>
bool Array::find(int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
                 IndexCallback callback, bool nullable, bool find_null) const
{
    return search::find<C, A, W>(m_data, m_size, value, start, end, base, state, callback, nullable, find_null);
}

// This overload has the five-argument form that `Array::find_first` calls through the vtable.
// Having no callback or null flags to pass on, it gives the kernel an empty callback and false for
// both.
template <class C, Action A, size_t W>
bool Array::find(int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state) const
{
    // Rejects other actions at compile time, since this short form cannot supply, for instance,
    // the callback that `Action::Callback` needs.
    static_assert(A == Action::FindFirst);
    return search::find<C, A, W>(m_data, m_size, value, start, end, base, state, {}, false, false);
}

} // namespace ombix

// Use this inside namespace `ombix`, because the names are unqualified, and once per condition in
// the whole program, because an explicit instantiation may be defined only once. It emits the two
// run-time entry points plus 7 actions times 8 widths, 56 member kernels. The helper macros may be
// defined further down, as they are expanded only where this one is used.
#define OMBIX_INSTANTIATE_CONDITION(C)                                                                           \
    template bool search_payload<C>(uint32_t, const char*, size_t, size_t, int64_t, size_t, size_t, size_t,      \
                                    QueryState<int64_t>&, bool, bool, IndexCallback);                            \
    template bool Array::find<C>(uint32_t, int64_t, size_t, size_t, size_t, QueryState<int64_t>&, bool, bool,    \
                                 IndexCallback) const;                                                           \
    OMBIX_INSTANTIATE_ACTION(C, Action::FindFirst)                                                               \
    OMBIX_INSTANTIATE_ACTION(C, Action::Sum)                                                                     \
    OMBIX_INSTANTIATE_ACTION(C, Action::Max)                                                                     \
    OMBIX_INSTANTIATE_ACTION(C, Action::Min)                                                                     \
    OMBIX_INSTANTIATE_ACTION(C, Action::Count)                                                                   \
    OMBIX_INSTANTIATE_ACTION(C, Action::FindAll)                                                                 \
    OMBIX_INSTANTIATE_ACTION(C, Action::Callback)
// Lists the same eight widths as `widths_of`; a new width would have to be added in both places,
// in `width_slot` and in the finders below.
#define OMBIX_INSTANTIATE_ACTION(C, A)                                                                           \
    OMBIX_INSTANTIATE_KERNEL(C, A, 0)                                                                            \
    OMBIX_INSTANTIATE_KERNEL(C, A, 1)                                                                            \
    OMBIX_INSTANTIATE_KERNEL(C, A, 2)                                                                            \
    OMBIX_INSTANTIATE_KERNEL(C, A, 4)                                                                            \
    OMBIX_INSTANTIATE_KERNEL(C, A, 8)                                                                            \
    OMBIX_INSTANTIATE_KERNEL(C, A, 16)                                                                           \
    OMBIX_INSTANTIATE_KERNEL(C, A, 32)                                                                           \
    OMBIX_INSTANTIATE_KERNEL(C, A, 64)
// The expansion brings its own semicolon, so the uses above have none.
#define OMBIX_INSTANTIATE_KERNEL(C, A, W)                                                                        \
    template bool Array::find<C, A, W>(int64_t, size_t, size_t, size_t, QueryState<int64_t>&, IndexCallback, bool, \
                                       bool) const;
// Instantiates the five-argument overload, which is a different function from the `FindFirst`
// kernel above even with equal template arguments.
#define OMBIX_INSTANTIATE_FINDER(C, W)                                                                           \
    template bool Array::find<C, Action::FindFirst, W>(int64_t, size_t, size_t, size_t, QueryState<int64_t>&) const;
// Kept apart from `OMBIX_INSTANTIATE_CONDITION` so that a condition can do without finders, as
// `NotNull` does.
#define OMBIX_INSTANTIATE_FINDERS(C)                                                                             \
    OMBIX_INSTANTIATE_FINDER(C, 0)                                                                               \
    OMBIX_INSTANTIATE_FINDER(C, 1)                                                                               \
    OMBIX_INSTANTIATE_FINDER(C, 2)                                                                               \
    OMBIX_INSTANTIATE_FINDER(C, 4)                                                                               \
    OMBIX_INSTANTIATE_FINDER(C, 8)                                                                               \
    OMBIX_INSTANTIATE_FINDER(C, 16)                                                                              \
    OMBIX_INSTANTIATE_FINDER(C, 32)                                                                              \
    OMBIX_INSTANTIATE_FINDER(C, 64)

#endif
