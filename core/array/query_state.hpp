#ifndef OMBIX_QUERY_STATE_HPP
#define OMBIX_QUERY_STATE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

// The state of one search over integer nodes, and the codes shared with the
// query engine. A caller creates one QueryState for the whole search, hands
// it to the kernel of every node in turn (each with the node's first row as
// base index) and stops at the first kernel that returns false.

namespace ombix {

/// Action codes; the values are shared with the query engine (6 names no action).
enum class Action : int { FindFirst = 0, Sum = 1, Max = 2, Min = 3, Count = 4, FindAll = 5, Callback = 7 };

// Conditions. `code` is the run-time condition code; `test` is the element
// test on values read as signed 64-bit integers.
struct Equal {
    static constexpr int code = 0;
    static bool test(int64_t e, int64_t v) noexcept { return e == v; }
};
struct NotEqual {
    static constexpr int code = 1;
    static bool test(int64_t e, int64_t v) noexcept { return e != v; }
};
struct Greater {
    static constexpr int code = 2;
    static bool test(int64_t e, int64_t v) noexcept { return e > v; }
};
struct Less {
    static constexpr int code = 3;
    static bool test(int64_t e, int64_t v) noexcept { return e < v; }
};
struct Always {
    static constexpr int code = 5;
    static bool test(int64_t, int64_t) noexcept { return true; }
};
struct NotNull {
    static constexpr int code = 6;
    static bool test(int64_t, int64_t) noexcept { return true; }
};

/// Receives the row indexes found by `Action::FindAll`; the integer column
/// implements it with its append. May throw (allocation); the exception
/// leaves the search, and what was appended before stays.
class IntegerSink {
public:
    virtual void append(int64_t value) = 0;

protected:
    ~IntegerSink() = default;
};

/// Non-owning reference to a callable `bool(size_t row)` for
/// `Action::Callback`; false from the callable ends the search. The callable
/// must outlive the search. A default-constructed one is empty.
class IndexCallback {
public:
    IndexCallback() noexcept = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, IndexCallback>>>
    IndexCallback(F&& fn) noexcept
        : m_obj(const_cast<void*>(static_cast<const void*>(std::addressof(fn))))
        , m_call([](void* obj, size_t row) -> bool { return (*static_cast<std::remove_reference_t<F>*>(obj))(row); })
    {
    }

    explicit operator bool() const noexcept { return m_call != nullptr; }
    bool operator()(size_t row) const { return m_call(m_obj, row); }

private:
    void* m_obj = nullptr;
    bool (*m_call)(void*, size_t) = nullptr;
};

class QueryStateBase {
public:
    virtual ~QueryStateBase() = default;
};

template <class R>
class QueryState;

/// State of a search over integer nodes. The fields are the result: read
/// `m_state` (and `m_minmax_index` for Max and Min) after the search.
template <>
class QueryState<int64_t> : public QueryStateBase {
public:
    static constexpr size_t not_found = size_t(-1);

    int64_t m_state;            // FindFirst: row or all ones; Sum; Max/Min: best value; Count
    size_t m_match_count = 0;   // matches consumed so far
    size_t m_limit;             // the search ends when the match count reaches it
    size_t m_minmax_index = not_found;
    IntegerSink* m_sink = nullptr; // FindAll only; not owned

    /// Initial state for `action` (FindFirst always has a limit of 1).
    explicit QueryState(Action action, size_t limit = not_found) noexcept
        : m_state(initial_value(action))
        , m_limit(action == Action::FindFirst ? 1 : limit)
    {
    }

    /// State of a FindAll search appending to `sink`.
    explicit QueryState(IntegerSink& sink, size_t limit = not_found) noexcept
        : m_state(0)
        , m_limit(limit)
        , m_sink(&sink)
    {
    }

    /// Consumes one match at `row` whose element is `value` (not null).
    /// Returns false when the search must stop. Not for `Action::Callback`,
    /// which the kernels serve themselves.
    template <Action A>
    bool match(size_t row, int64_t value)
    {
        static_assert(A != Action::Callback);
        if constexpr (A == Action::FindFirst) {
            m_state = int64_t(row);
            ++m_match_count;
            return false;
        }
        else if constexpr (A == Action::Sum) {
            m_state = int64_t(uint64_t(m_state) + uint64_t(value));
            ++m_match_count;
        }
        else if constexpr (A == Action::Max || A == Action::Min) {
            ++m_match_count;
            if (A == Action::Max ? value > m_state : value < m_state) {
                m_state = value;
                m_minmax_index = row;
            }
        }
        else if constexpr (A == Action::Count) {
            ++m_state;
            m_match_count = size_t(m_state);
        }
        else {
            ++m_match_count;
            m_sink->append(int64_t(row));
        }
        return m_match_count < m_limit;
    }

    /// Consumes one match at `row` whose element is the null marker.
    template <Action A>
    bool match_null(size_t row)
    {
        static_assert(A != Action::Callback);
        if constexpr (A == Action::FindFirst || A == Action::Count || A == Action::FindAll) {
            // A null found by FindAll counts towards the limit like any other
            // row, so that a limited search never returns more rows than asked.
            return match<A>(row, 0);
        }
        else {
            (void)row;
            return m_match_count < m_limit;
        }
    }

    /// Consumes positions [start, end) of a node of width W at `data`, every
    /// one of which matches; the range is first cut to the room left below
    /// the limit (except for Callback). Defined with the kernels.
    template <Action A, size_t W>
    bool match_range(const char* data, size_t start, size_t end, size_t base, IndexCallback callback);

private:
    static int64_t initial_value(Action action) noexcept
    {
        switch (action) {
            case Action::FindFirst:
                return -1;
            case Action::Max:
                return INT64_MIN;
            case Action::Min:
                return INT64_MAX;
            default:
                return 0;
        }
    }
};

} // namespace ombix

#endif
