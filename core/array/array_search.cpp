#include "core/array/array_search.hpp"

#include "core/array/array.hpp"
#include "core/array/array_kernels.hpp"

// Every kernel is instantiated here, and only here, through the tables below.

namespace ombix {
namespace {

using Kernel = bool (*)(const char*, size_t, int64_t, size_t, size_t, size_t, QueryState<int64_t>&, IndexCallback,
                        bool, bool);

constexpr size_t action_slots = 8; // codes 0..7; 6 has no kernel
constexpr size_t width_slots = 8;  // 0, 1, 2, 4, 8, 16, 32, 64

template <class C, Action A>
constexpr std::array<Kernel, width_slots> widths_of = {
    &search::find<C, A, 0>,  &search::find<C, A, 1>,  &search::find<C, A, 2>,  &search::find<C, A, 4>,
    &search::find<C, A, 8>,  &search::find<C, A, 16>, &search::find<C, A, 32>, &search::find<C, A, 64>,
};

template <class C>
constexpr std::array<std::array<Kernel, width_slots>, action_slots> kernels_of = {
    widths_of<C, Action::FindFirst>, widths_of<C, Action::Sum>,   widths_of<C, Action::Max>,
    widths_of<C, Action::Min>,       widths_of<C, Action::Count>, widths_of<C, Action::FindAll>,
    std::array<Kernel, width_slots>{}, widths_of<C, Action::Callback>,
};

size_t width_slot(size_t width) noexcept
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

} // namespace

template <class C>
bool search_payload(uint32_t action, const char* data, size_t size, size_t width, int64_t value, size_t start,
                    size_t end, size_t base, QueryState<int64_t>& state, bool nullable, bool find_null,
                    IndexCallback callback)
{
    if (action >= action_slots || action == 6)
        return false;
    const Kernel kernel = kernels_of<C>[action][width_slot(width)];
    return kernel(data, size, value, start, end, base, state, callback, nullable, find_null);
}

bool search_payload(uint32_t condition, uint32_t action, const char* data, size_t size, size_t width,
                    int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
                    bool nullable, bool find_null, IndexCallback callback)
{
    switch (condition) {
        case Equal::code:
            return search_payload<Equal>(action, data, size, width, value, start, end, base, state, nullable,
                                         find_null, callback);
        case NotEqual::code:
            return search_payload<NotEqual>(action, data, size, width, value, start, end, base, state, nullable,
                                            find_null, callback);
        case Greater::code:
            return search_payload<Greater>(action, data, size, width, value, start, end, base, state, nullable,
                                           find_null, callback);
        case Less::code:
            return search_payload<Less>(action, data, size, width, value, start, end, base, state, nullable,
                                        find_null, callback);
        case Always::code:
            return search_payload<Always>(action, data, size, width, value, start, end, base, state, nullable,
                                          find_null, callback);
        case NotNull::code:
            return search_payload<NotNull>(action, data, size, width, value, start, end, base, state, nullable,
                                           find_null, callback);
        default:
            return false;
    }
}

bool Array::find(uint32_t condition, uint32_t action, int64_t value, size_t start, size_t end, size_t base,
                 QueryState<int64_t>& state, bool nullable, bool find_null, IndexCallback callback) const
{
    return search_payload(condition, action, m_data, m_size, m_width, value, start, end, base, state, nullable,
                          find_null, callback);
}

template <class C>
bool Array::find(uint32_t action, int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
                 bool nullable, bool find_null, IndexCallback callback) const
{
    return search_payload<C>(action, m_data, m_size, m_width, value, start, end, base, state, nullable, find_null,
                             callback);
}

template <class C, Action A, size_t W>
bool Array::find(int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
                 IndexCallback callback, bool nullable, bool find_null) const
{
    return search::find<C, A, W>(m_data, m_size, value, start, end, base, state, callback, nullable, find_null);
}

template <class C, Action A, size_t W>
bool Array::find(int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state) const
{
    static_assert(A == Action::FindFirst);
    return search::find<C, A, W>(m_data, m_size, value, start, end, base, state, {}, false, false);
}

size_t Array::find_first(int64_t value, size_t begin, size_t end) const
{
    QueryState<int64_t> state(Action::FindFirst);
    (this->*(m_vtable->finders[0]))(value, begin, end, 0, state);
    return size_t(state.m_state);
}

int64_t Array::sum(size_t start, size_t end) const noexcept
{
    return dispatch_width(m_width, [&](auto w) { return search::sum<decltype(w)::value>(m_data, m_size, start, end); });
}

bool Array::maximum(int64_t& value, size_t start, size_t end, size_t* index) const noexcept
{
    return dispatch_width(m_width, [&](auto w) {
        return search::extreme<decltype(w)::value, true>(m_data, m_size, start, end, value, index);
    });
}

bool Array::minimum(int64_t& value, size_t start, size_t end, size_t* index) const noexcept
{
    return dispatch_width(m_width, [&](auto w) {
        return search::extreme<decltype(w)::value, false>(m_data, m_size, start, end, value, index);
    });
}

#define OMBIX_INSTANTIATE(C)                                                                                 \
    template bool search_payload<C>(uint32_t, const char*, size_t, size_t, int64_t, size_t, size_t, size_t,  \
                                    QueryState<int64_t>&, bool, bool, IndexCallback);                     \
    template bool Array::find<C>(uint32_t, int64_t, size_t, size_t, size_t, QueryState<int64_t>&, bool, bool, \
                                 IndexCallback) const;                                                      \
    OMBIX_INSTANTIATE_ACTION(C, Action::FindFirst)                                                          \
    OMBIX_INSTANTIATE_ACTION(C, Action::Sum)                                                                \
    OMBIX_INSTANTIATE_ACTION(C, Action::Max)                                                                \
    OMBIX_INSTANTIATE_ACTION(C, Action::Min)                                                                \
    OMBIX_INSTANTIATE_ACTION(C, Action::Count)                                                              \
    OMBIX_INSTANTIATE_ACTION(C, Action::FindAll)                                                            \
    OMBIX_INSTANTIATE_ACTION(C, Action::Callback)
#define OMBIX_INSTANTIATE_ACTION(C, A)                                                                       \
    OMBIX_INSTANTIATE_KERNEL(C, A, 0)                                                                        \
    OMBIX_INSTANTIATE_KERNEL(C, A, 1)                                                                        \
    OMBIX_INSTANTIATE_KERNEL(C, A, 2)                                                                        \
    OMBIX_INSTANTIATE_KERNEL(C, A, 4)                                                                        \
    OMBIX_INSTANTIATE_KERNEL(C, A, 8)                                                                        \
    OMBIX_INSTANTIATE_KERNEL(C, A, 16)                                                                       \
    OMBIX_INSTANTIATE_KERNEL(C, A, 32)                                                                       \
    OMBIX_INSTANTIATE_KERNEL(C, A, 64)
#define OMBIX_INSTANTIATE_KERNEL(C, A, W)                                                                    \
    template bool Array::find<C, A, W>(int64_t, size_t, size_t, size_t, QueryState<int64_t>&, IndexCallback, bool, \
                                       bool) const;
#define OMBIX_INSTANTIATE_FINDER(C, W)                                                                       \
    template bool Array::find<C, Action::FindFirst, W>(int64_t, size_t, size_t, size_t, QueryState<int64_t>&) const;
#define OMBIX_INSTANTIATE_FINDERS(C)                                                                         \
    OMBIX_INSTANTIATE_FINDER(C, 0)                                                                           \
    OMBIX_INSTANTIATE_FINDER(C, 1)                                                                           \
    OMBIX_INSTANTIATE_FINDER(C, 2)                                                                           \
    OMBIX_INSTANTIATE_FINDER(C, 4)                                                                           \
    OMBIX_INSTANTIATE_FINDER(C, 8)                                                                           \
    OMBIX_INSTANTIATE_FINDER(C, 16)                                                                          \
    OMBIX_INSTANTIATE_FINDER(C, 32)                                                                          \
    OMBIX_INSTANTIATE_FINDER(C, 64)
OMBIX_INSTANTIATE_FINDERS(Equal)
OMBIX_INSTANTIATE_FINDERS(NotEqual)
OMBIX_INSTANTIATE_FINDERS(Greater)
OMBIX_INSTANTIATE_FINDERS(Less)
OMBIX_INSTANTIATE(Equal)
OMBIX_INSTANTIATE(NotEqual)
OMBIX_INSTANTIATE(Greater)
OMBIX_INSTANTIATE(Less)
OMBIX_INSTANTIATE(Always)
OMBIX_INSTANTIATE(NotNull)
#undef OMBIX_INSTANTIATE
#undef OMBIX_INSTANTIATE_ACTION
#undef OMBIX_INSTANTIATE_KERNEL
#undef OMBIX_INSTANTIATE_FINDER
#undef OMBIX_INSTANTIATE_FINDERS

} // namespace ombix
