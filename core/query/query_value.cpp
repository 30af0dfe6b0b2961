/*
 * Converts a whole list of query values from one type to another, and writes a list's text for a
 * serialised query. An import calls the source's virtual exporter for the destination's type, so
 * both types are known when control reaches the shared template that sizes the destination and
 * fills it. Nulls are recognised with the source's marker and written with the destination's,
 * never converted as numbers. Pairs without a conversion leave the destination untouched.
 */
#include "core/query/query_value.hpp"

#include "core/query/query_description.hpp"
#include "core/query/query_engine_value.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace ombix {

namespace {

template <class T>
constexpr bool is_numeric = std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, long long> ||
                            std::is_same_v<T, float> || std::is_same_v<T, double>;

// Settled at compile time, so `convert` is only instantiated for pairs of numeric types.
template <class S, class D>
constexpr bool converts()
{
    if constexpr (std::is_same_v<D, null> || std::is_same_v<S, D>)
        return true;
    else if constexpr (std::is_same_v<S, null>)
        return is_numeric<D> || std::is_same_v<D, Timestamp> || std::is_same_v<D, StringData>;
    else
        return is_numeric<S> && is_numeric<D>;
}

/// `value` truncated toward zero into the range of I; NaN gives 0.
template <class I, class F>
int64_t clamp_to(F value) noexcept
{
    // A NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    // Both bounds are powers of two, exact in F.
    constexpr F low = F(std::numeric_limits<I>::min());
    if (value <= low)
        return std::numeric_limits<I>::min();
    // `-low` is one past the largest I, so whatever passes fits after truncation: for int32_t,
    // 2147483647.5 gives 2147483647 and 3e9 is clamped to the same. The maximum itself would not
    // do as a bound, since float rounds it up to 2^31.
    if (value >= -low)
        return std::numeric_limits<I>::max();
    return int64_t(I(value));
}

/// The float nearest to `value`; infinity past the largest float.
float narrow(double value) noexcept
{
    // At and above this magnitude rounding to float gives infinity.
    constexpr double overflow = 340282356779733661637539395458142568448.0; // 2^128 - 2^103
    // The cast is undefined for finite values outside float's range, hence the explicit
    // infinities. A NaN fails the test and stays a NaN through the cast.
    if (std::fabs(value) >= overflow)
        return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return float(value);
}

// Keeps the value modulo 2^32 and reads bit 31 as the sign: 4294967301 gives 5, 4294967295 gives
// -1.
int32_t low_32(int64_t value) noexcept
{
    return int32_t(uint32_t(uint64_t(value)));
}

/// A non-null entry of a list of type S as an entry of a list of type D.
template <class S, class D>
typename ValueEntry<D>::type convert(typename ValueEntry<S>::type v) noexcept
{
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        if constexpr (std::is_same_v<D, bool>)
            return v != 0 ? 1 : 0; // a NaN is not 0
        else if constexpr (std::is_same_v<D, int>)
            return clamp_to<int32_t>(v);
        else if constexpr (std::is_same_v<D, long long>)
            return clamp_to<int64_t>(v);
        else if constexpr (std::is_same_v<D, float>)
            return std::is_same_v<S, double> ? narrow(v) : v;
        else
            return double(v);
    }
    else {
        // An integer entry: what it stands for as a 64-bit value.
        int64_t x;
        // Entries of an int list are 64 bits wide, but only their low half counts.
        if constexpr (std::is_same_v<S, int>)
            x = low_32(v);
        else if constexpr (std::is_same_v<S, bool>)
            x = v != 0 ? 1 : 0;
        else
            x = v;
        // An int entry of 2^32 has a low half of 0 and so becomes false, while the same entry in a
        // long long list becomes true.
        if constexpr (std::is_same_v<D, bool>)
            return std::is_same_v<S, int> ? (low_32(v) != 0) : (v != 0);
        else if constexpr (std::is_same_v<D, int>)
            return low_32(x);
        else if constexpr (std::is_same_v<D, long long>)
            return x;
        else if constexpr (std::is_same_v<D, float>)
            return float(x);
        else
            return double(x);
    }
}

} // namespace

template <class T>
template <class D>
void Value<T>::export_into(Value<D>& destination) const
{
    if constexpr (converts<T, D>()) {
        // Entries may still hold old contents after this, so each branch below has to write all
        // that will be read.
        destination.init(m_from_link_list, m_values);
        if constexpr (std::is_same_v<D, null>) {
            // Count and flag only.
        }
        else if constexpr (std::is_same_v<T, D>) {
            // Entries and null marker taken over as they are. A whole inline
            // area is copied at a size known here, without a call.
            if (m_values <= chunk_size) {
                static_assert(std::is_trivially_copyable_v<Entry>);
                // Up to eight entries are always inline on both sides. Those past `m_values` are
                // copied too, but not read.
                std::memcpy(static_cast<void*>(destination.m_inline), m_inline, sizeof m_inline);
            }
            else {
                std::copy(m_entries, m_entries + m_values, destination.m_entries);
            }
            // The marker must travel with the entries: a null stored as 100 would read as the
            // number 100 under another marker.
            destination.m_null_marker = m_null_marker;
        }
        else if constexpr (std::is_same_v<T, null>) {
            for (size_t i = 0; i < m_values; ++i)
                destination.set_null(i);
        }
        else {
            // `set` may move the destination's marker midway and rewrites the nulls already
            // stored. With marker 5 and source {null, 5}, entry 0 is first 5; storing the value 5
            // then moves the marker to 4294967296, if no entry holds that, and entry 0 follows it.
            for (size_t i = 0; i < m_values; ++i) {
                if (is_null(i))
                    destination.set_null(i);
                else
                    destination.set(i, convert<T, D>(m_entries[i]));
            }
        }
    }
}

// Here T is the source's type and the function chosen gives the destination's; the other exporters
// work alike.
template <class T>
void Value<T>::export_to_bool(Value<bool>& destination) const
{
    export_into(destination);
}

template <class T>
void Value<T>::export_to_timestamp(Value<Timestamp>& destination) const
{
    export_into(destination);
}

template <class T>
void Value<T>::export_to_int(Value<int>& destination) const
{
    export_into(destination);
}

template <class T>
void Value<T>::export_to_float(Value<float>& destination) const
{
    export_into(destination);
}

template <class T>
void Value<T>::export_to_int64(Value<long long>& destination) const
{
    export_into(destination);
}

template <class T>
void Value<T>::export_to_double(Value<double>& destination) const
{
    export_into(destination);
}

template <class T>
void Value<T>::export_to_string(Value<StringData>& destination) const
{
    export_into(destination);
}

template <class T>
void Value<T>::export_to_binary(Value<BinaryData>& destination) const
{
    export_into(destination);
}

template <class T>
void Value<T>::export_to_row_index(Value<RowIndex>& destination) const
{
    export_into(destination);
}

template <class T>
void Value<T>::export_to_null(Value<null>& destination) const
{
    export_into(destination);
}

// The source's type is known only at run time, so the virtual call finds it while T selects the
// exporter.
template <class T>
void Value<T>::import_from(const ValueBase& source)
{
    if constexpr (std::is_same_v<T, bool>)
        source.export_to_bool(*this);
    else if constexpr (std::is_same_v<T, int>)
        source.export_to_int(*this);
    else if constexpr (std::is_same_v<T, long long>)
        source.export_to_int64(*this);
    else if constexpr (std::is_same_v<T, float>)
        source.export_to_float(*this);
    else if constexpr (std::is_same_v<T, double>)
        source.export_to_double(*this);
    else if constexpr (std::is_same_v<T, Timestamp>)
        source.export_to_timestamp(*this);
    else if constexpr (std::is_same_v<T, StringData>)
        source.export_to_string(*this);
    else if constexpr (std::is_same_v<T, BinaryData>)
        source.export_to_binary(*this);
    else if constexpr (std::is_same_v<T, RowIndex>)
        source.export_to_row_index(*this);
    else
        source.export_to_null(*this);
}

template <class T>
std::string Value<T>::describe(SerialisationState&) const
{
    if (m_from_link_list)
        return util::to_text(m_values) + (m_values == 1 ? " value" : " values");
    // Tested after the link list case, so an empty link list still gives "0 values", and before
    // entry 0 is read.
    if (m_values == 0)
        return {};
    if constexpr (!std::is_same_v<T, RowIndex>) {
        // Has to come before the entry is printed, as an integer null would appear as its marker's
        // number.
        if (is_null(0))
            return util::serializer::print_value(null());
    }
    const Entry first = m_entries[0];
    if constexpr (std::is_same_v<T, bool>)
        return util::serializer::print_value(first != 0);
    else if constexpr (std::is_same_v<T, int>)
        return util::to_text(low_32(first));
    else if constexpr (std::is_same_v<T, long long>)
        return util::to_text(first);
    else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
        return _impl::float_text(first);
    else
        return util::serializer::print_value(first);
}

#define OMBIX_VALUE(T) template class Value<T>;
// The header declares these instantiations extern, so the member definitions above are emitted for
// other sources here. Both use the same type list, which keeps them in step.
OMBIX_VALUE_TYPES(OMBIX_VALUE)
#undef OMBIX_VALUE

} // namespace ombix
