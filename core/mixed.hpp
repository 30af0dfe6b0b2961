#ifndef OMBIX_MIXED_HPP
#define OMBIX_MIXED_HPP

#include "core/data_type.hpp"
#include "core/timestamp.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/string_data.hpp"

#include <cstdint>

namespace ombix {

/// One value of a Mixed cell: an integer, bool, old date-time, float, double,
/// string, binary value, timestamp, or a subtable (which carries no value
/// here). String and binary values are views and own nothing. A getter must
/// match the type: reading another type's getter gives an unspecified value.
class Mixed {
public:
    struct SubtableTag {
    };
    struct OldDateTimeTag {
    };

    constexpr Mixed() noexcept
        : Mixed(int64_t(0))
    {
    }
    constexpr Mixed(int64_t v) noexcept
        : m_type(type_Int)
        , m_int(v)
    {
    }
    constexpr Mixed(int v) noexcept
        : Mixed(int64_t(v))
    {
    }
    constexpr Mixed(bool v) noexcept
        : m_type(type_Bool)
        , m_int(v)
    {
    }
    constexpr Mixed(OldDateTimeTag, int64_t v) noexcept
        : m_type(type_OldDateTime)
        , m_int(v)
    {
    }
    constexpr Mixed(float v) noexcept
        : m_type(type_Float)
        , m_float(v)
    {
    }
    constexpr Mixed(double v) noexcept
        : m_type(type_Double)
        , m_double(v)
    {
    }
    constexpr Mixed(StringData v) noexcept
        : m_type(type_String)
        , m_data(v.data())
        , m_size(v.size())
    {
    }
    constexpr Mixed(BinaryData v) noexcept
        : m_type(type_Binary)
        , m_data(v.data())
        , m_size(v.size())
    {
    }
    constexpr Mixed(Timestamp v) noexcept
        : m_type(type_Timestamp)
        , m_timestamp(v)
    {
    }
    constexpr Mixed(SubtableTag) noexcept
        : m_type(type_Table)
    {
    }

    constexpr DataType get_type() const noexcept
    {
        return m_type;
    }
    constexpr int64_t get_int() const noexcept
    {
        return m_int;
    }
    constexpr bool get_bool() const noexcept
    {
        return m_int != 0;
    }
    constexpr int64_t get_olddatetime() const noexcept
    {
        return m_int;
    }
    constexpr float get_float() const noexcept
    {
        return m_float;
    }
    constexpr double get_double() const noexcept
    {
        return m_double;
    }
    constexpr StringData get_string() const noexcept
    {
        return StringData(m_data, m_size);
    }
    constexpr BinaryData get_binary() const noexcept
    {
        return BinaryData(m_data, m_size);
    }
    constexpr Timestamp get_timestamp() const noexcept
    {
        return m_timestamp;
    }

private:
    DataType m_type;
    union {
        int64_t m_int;
        float m_float;
        double m_double;
        Timestamp m_timestamp;
        const char* m_data = nullptr;
    };
    size_t m_size = 0;
};

} // namespace ombix

#endif
