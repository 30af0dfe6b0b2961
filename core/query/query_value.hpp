#ifndef OMBIX_QUERY_VALUE_HPP
#define OMBIX_QUERY_VALUE_HPP

#include "core/array/array_basic.hpp"
#include "core/query/query_expression.hpp"
#include "core/query/row_index.hpp"
#include "core/timestamp.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/null.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

// Value lists: the values an operand gives for one evaluation, and the
// constants of comparisons. A list holds a count of entries, eight of them
// inline (more on the heap), and whether they are the rows a link list or
// backlinks reached.
//
// Nulls live in the entries themselves:
//   bool, int, long long  int64_t entries; null is the list's null marker, a
//                         value that no entry of the list holds as a value
//                         (writing a value equal to it first moves the marker)
//   float, double         the null bit pattern of the columns (any other NaN
//                         is a value)
//   Timestamp             a null timestamp
//   StringData, BinaryData a null view (the bytes belong to someone else)
//   RowIndex              the null link
//   null                  every entry
//
// A list of one type imports another's values through the exporter of its own
// type, which converts each value and keeps nulls null:
//   from \ to     bool        int, long long          float, double
//   long long     != 0        low 32 bits / itself    nearest value
//   int           low 32 != 0 itself (sign-extended)  exact
//   bool          itself      1 or 0                  1.0 or 0.0
//   float, double != 0.0      truncated toward zero,  nearest value
//                 (NaN true)  clamped (NaN gives 0)
// Timestamp, StringData, BinaryData and RowIndex convert only to themselves,
// and every other import leaves the list as it was; null converts to every
// type but BinaryData and RowIndex as nulls, and every type converts to null
// (count and flag only).

namespace ombix {

template <class T>
class Value;

class ValueBase {
public:
    static constexpr size_t chunk_size = 8;

    /// The values are the rows a path with a link list or backlink step
    /// reached, rather than consecutive rows or one result.
    bool m_from_link_list = false;
    /// Number of values (and of entries).
    size_t m_values = 0;

    virtual void export_to_bool(Value<bool>& destination) const = 0;
    virtual void export_to_timestamp(Value<Timestamp>& destination) const = 0;
    virtual void export_to_int(Value<int>& destination) const = 0;
    virtual void export_to_float(Value<float>& destination) const = 0;
    virtual void export_to_int64(Value<long long>& destination) const = 0;
    virtual void export_to_double(Value<double>& destination) const = 0;
    virtual void export_to_string(Value<StringData>& destination) const = 0;
    virtual void export_to_binary(Value<BinaryData>& destination) const = 0;
    virtual void export_to_row_index(Value<RowIndex>& destination) const = 0;
    virtual void export_to_null(Value<null>& destination) const = 0;
    /// Makes this list a converted copy of `source`.
    virtual void import_from(const ValueBase& source) = 0;

protected:
    ValueBase() = default;
    ValueBase(const ValueBase&) = default;
    ValueBase& operator=(const ValueBase&) = default;
    ~ValueBase() = default;
};

/// The entry type of the values of type T.
template <class T>
struct ValueEntry {
    using type = T;
};
template <>
struct ValueEntry<bool> {
    using type = int64_t;
};
template <>
struct ValueEntry<int> {
    using type = int64_t;
};
template <>
struct ValueEntry<long long> {
    using type = int64_t;
};

template <class T>
class Value : public ValueBase, public Subexpr2<T> {
public:
    using Entry = typename ValueEntry<T>::type;
    static constexpr bool int_entries = std::is_same_v<Entry, int64_t>;

    /// Eight entries of the type's default (0, or null where the type has no
    /// zero: Timestamp, StringData, BinaryData, RowIndex, null).
    Value() { init(false, chunk_size); }
    /// Eight copies of `value`: the form of a constant.
    explicit Value(T value)
    {
        init(false, chunk_size);
        for (size_t i = 0; i < chunk_size; ++i)
            set(i, to_entry(value));
    }
    /// For operands reading through a link path: one null entry with only
    /// single links, else `count` entries from a link list.
    Value(bool only_single_links, size_t count)
    {
        if (only_single_links) {
            init(false, 1);
            set_null(0);
        }
        else {
            init(true, count);
        }
    }
    /// Takes over the entries and the null marker.
    Value(const Value& other)
        : ValueBase(other)
        , Subexpr2<T>(other)
        , m_null_marker(other.m_null_marker)
    {
        const size_t n = m_values;
        m_values = 0;
        resize(n);
        std::copy(other.m_entries, other.m_entries + n, m_entries);
    }
    Value& operator=(const Value&) = delete;
    ~Value() override = default;
    /// A constant reads nothing.
    bool add_reads(QueryReads&) const override { return true; }

    /// Keeps the storage when the count stays; the caller then sets every entry.
    void init(bool from_link_list, size_t count)
    {
        resize(count);
        m_from_link_list = from_link_list;
    }
    void resize(size_t count)
    {
        if (count == m_values)
            return;
        m_heap.reset();
        if (count > chunk_size) {
            m_heap = std::make_unique<Entry[]>(count);
            m_entries = m_heap.get();
        }
        else {
            m_entries = m_inline;
        }
        m_values = count;
    }

    Entry get(size_t i) const noexcept { return m_entries[i]; }
    bool is_null(size_t i) const noexcept
    {
        if constexpr (int_entries)
            return m_entries[i] == m_null_marker;
        else if constexpr (std::is_same_v<Entry, float> || std::is_same_v<Entry, double>)
            return is_basic_null(m_entries[i]);
        else if constexpr (std::is_same_v<Entry, null>)
            return true;
        else
            return m_entries[i].is_null();
    }
    void set_null(size_t i) noexcept
    {
        if constexpr (int_entries)
            m_entries[i] = m_null_marker;
        else if constexpr (std::is_same_v<Entry, float> || std::is_same_v<Entry, double>)
            m_entries[i] = basic_null_value<Entry>();
        else
            m_entries[i] = Entry();
    }
    /// An integer equal to the null marker stays a value: the marker moves.
    void set(size_t i, Entry value) noexcept
    {
        if constexpr (int_entries) {
            if (value == m_null_marker)
                move_null_marker();
        }
        m_entries[i] = value;
    }
    /// After entries were written without `set` (none of them null): makes sure
    /// that none reads as null.
    void values_written() noexcept
    {
        if constexpr (int_entries) {
            for (size_t i = 0; i < m_values; ++i) {
                if (m_entries[i] == m_null_marker) {
                    // The entries equal to the marker are values here, so
                    // they keep what they hold.
                    move_null_marker(false);
                    return;
                }
            }
        }
    }
    Entry* entries() noexcept { return m_entries; }
    int64_t null_marker() const noexcept { return m_null_marker; }

    void export_to_bool(Value<bool>& destination) const override;
    void export_to_timestamp(Value<Timestamp>& destination) const override;
    void export_to_int(Value<int>& destination) const override;
    void export_to_float(Value<float>& destination) const override;
    void export_to_int64(Value<long long>& destination) const override;
    void export_to_double(Value<double>& destination) const override;
    void export_to_string(Value<StringData>& destination) const override;
    void export_to_binary(Value<BinaryData>& destination) const override;
    void export_to_row_index(Value<RowIndex>& destination) const override;
    void export_to_null(Value<null>& destination) const override;
    void import_from(const ValueBase& source) override;

    // As an operand: the row is not used.
    void evaluate(size_t, ValueBase& destination) override { destination.import_from(*this); }
    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches*) const override
    {
        return std::make_unique<Value>(*this);
    }
    /// "<n> value(s)" for values from a link list, else the first value's
    /// text ("NULL" for null); empty without values. Throws SerialisationError
    /// for a row (only the null link can be written).
    std::string describe(SerialisationState& state) const override;

private:
    Entry* m_entries = m_inline;
    Entry m_inline[chunk_size]{};
    std::unique_ptr<Entry[]> m_heap;
    /// A new list's marker is the address of this field.
    int64_t m_null_marker = int64_t(reinterpret_cast<intptr_t>(&m_null_marker));

    template <class D>
    void export_into(Value<D>& destination) const;
    /// Picks a marker no entry holds; `rewrite_nulls` turns the entries that
    /// held the old one (nulls) into the new one.
    void move_null_marker(bool rewrite_nulls = true) noexcept;

    static Entry to_entry(T value) noexcept
    {
        if constexpr (std::is_same_v<T, bool>)
            return value ? 1 : 0;
        else
            return Entry(value);
    }

    template <class>
    friend class Value;
};

template <class T>
void Value<T>::move_null_marker(bool rewrite_nulls) noexcept
{
    if constexpr (int_entries) {
        // A step of 2^32 - 5 (odd) visits every 64-bit value before repeating,
        // so a free one is found among the at most `m_values` taken ones.
        constexpr uint64_t step = 0xFFFFFFFB;
        uint64_t candidate = uint64_t(m_null_marker);
        bool taken;
        do {
            candidate += step;
            taken = false;
            for (size_t i = 0; i < m_values && !taken; ++i)
                taken = uint64_t(m_entries[i]) == candidate;
        } while (taken);
        for (size_t i = 0; rewrite_nulls && i < m_values; ++i) {
            if (m_entries[i] == m_null_marker)
                m_entries[i] = int64_t(candidate);
        }
        m_null_marker = int64_t(candidate);
    }
}

#define OMBIX_VALUE_TYPES(X)                                                                                  \
    X(bool)                                                                                                   \
    X(int)                                                                                                    \
    X(long long)                                                                                              \
    X(float)                                                                                                  \
    X(double)                                                                                                 \
    X(Timestamp)                                                                                              \
    X(StringData)                                                                                             \
    X(BinaryData)                                                                                             \
    X(RowIndex)                                                                                               \
    X(null)
#define OMBIX_EXTERN_VALUE(T) extern template class Value<T>;
OMBIX_VALUE_TYPES(OMBIX_EXTERN_VALUE)
#undef OMBIX_EXTERN_VALUE

} // namespace ombix

#endif
