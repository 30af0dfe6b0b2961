/*
 * Turns run-time codes into calls of kernels that were compiled for fixed template arguments. A
 * conditional search is resolved in two steps: the switch here picks the condition, then the
 * overload templated on that condition looks up the action and width. `Array::find` enters that
 * path with the node's own payload, size and width. `sum`, `maximum` and `minimum` take no
 * condition, so they only resolve the width, while `find_first` goes through the finder table of
 * the node's vtable.
 */
#include "core/array/array_search.hpp"

#include "core/array/array.hpp"
#include "core/array/array_kernels.hpp"

// Run-time dispatch to the kernels, which are instantiated one condition per
// file (array_search_<condition>.cpp, through array_search_instances.hpp).

namespace ombix {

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

size_t Array::find_first(int64_t value, size_t begin, size_t end) const
{
    // The answer is read from the state, not from the finder's return value, which is ignored
    // because there is no next node to go on to. Passing 0 as the base adds no offset for
    // preceding nodes.
    QueryState<int64_t> state(Action::FindFirst);
    (this->*(m_vtable->finders[0]))(value, begin, end, 0, state);
    return size_t(state.m_state);
}

int64_t Array::sum(size_t start, size_t end) const noexcept
{
    // The lambda receives the width as a type, so `decltype(w)::value` is a compile-time constant
    // and the width is resolved once per call rather than once per element.
    return dispatch_width(m_width, [&](auto w) { return search::sum<decltype(w)::value>(m_data, m_size, start, end); });
}

bool Array::maximum(int64_t& value, size_t start, size_t end, size_t* index) const noexcept
{
    // Both extremes share one kernel; the flag `true` selects the maximum and `false`, in
    // `minimum`, the minimum.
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

} // namespace ombix
