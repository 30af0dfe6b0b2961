#ifndef OMBIX_BINARY_DATA_HPP
#define OMBIX_BINARY_DATA_HPP

#include "core/util/null.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ombix {

/// A non-owning view of binary bytes: a pointer and a size. A null pointer is
/// the null value; a non-null pointer with size 0 is the empty value, a
/// different value. Comparisons and tests behave exactly as for `StringData`
/// over the same bytes.
class BinaryData {
public:
    constexpr BinaryData() noexcept = default;
    constexpr BinaryData(null) noexcept {}
    constexpr BinaryData(const char* data, size_t size) noexcept
        : m_data(data)
        , m_size(data ? size : 0)
    {
    }

    constexpr const char* data() const noexcept
    {
        return m_data;
    }
    constexpr size_t size() const noexcept
    {
        return m_size;
    }
    constexpr bool is_null() const noexcept
    {
        return !m_data;
    }
    constexpr explicit operator bool() const noexcept
    {
        return m_data;
    }
    char operator[](size_t i) const noexcept
    {
        return m_data[i];
    }

    // Needle semantics as for `StringData`: a null needle matches every
    // value, a non-null needle no null value.
    bool begins_with(BinaryData needle) const noexcept
    {
        if (!needle.m_data)
            return true;
        return m_data && needle.m_size <= m_size && bytes_equal(m_data, needle.m_data, needle.m_size);
    }
    bool ends_with(BinaryData needle) const noexcept
    {
        if (!needle.m_data)
            return true;
        return m_data && needle.m_size <= m_size &&
               bytes_equal(m_data + m_size - needle.m_size, needle.m_data, needle.m_size);
    }
    bool contains(BinaryData needle) const noexcept
    {
        if (!needle.m_data)
            return true;
        if (!m_data)
            return false;
        return view(*this).find(view(needle)) != std::string_view::npos;
    }

    friend bool operator==(BinaryData a, BinaryData b) noexcept
    {
        return a.m_size == b.m_size && a.is_null() == b.is_null() && bytes_equal(a.m_data, b.m_data, a.m_size);
    }
    friend bool operator!=(BinaryData a, BinaryData b) noexcept
    {
        return !(a == b);
    }
    /// Null first, then byte-wise lexicographic on unsigned bytes.
    friend bool operator<(BinaryData a, BinaryData b) noexcept
    {
        if (a.is_null() || b.is_null())
            return a.is_null() && !b.is_null();
        return view(a) < view(b);
    }

private:
    const char* m_data = nullptr;
    size_t m_size = 0;

    static std::string_view view(BinaryData d) noexcept
    {
        return std::string_view(d.m_data ? d.m_data : "", d.m_size);
    }
    static bool bytes_equal(const char* a, const char* b, size_t n) noexcept
    {
        return n == 0 || std::memcmp(a, b, n) == 0;
    }
};

} // namespace ombix

#endif
