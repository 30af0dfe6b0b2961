#ifndef OMBIX_STRING_DATA_HPP
#define OMBIX_STRING_DATA_HPP

#include "core/util/null.hpp"
#include "core/util/wildcard.hpp"

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace ombix {

/// A non-owning view of a byte string: a pointer and a size. A null pointer
/// is the null value; a non-null pointer with size 0 is the empty string, a
/// different value. The bytes are not owned and need not be zero-terminated;
/// a view into node memory is valid only until that node changes.
class StringData {
public:
    constexpr StringData() noexcept = default;
    constexpr StringData(null) noexcept {}
    constexpr StringData(const char* data, size_t size) noexcept
        : m_data(data)
        , m_size(data ? size : 0)
    {
    }
    /// A zero-terminated text, or the null value for a null pointer.
    StringData(const char* c_str) noexcept
        : m_data(c_str)
        , m_size(c_str ? std::strlen(c_str) : 0)
    {
    }
    StringData(const std::string& s) noexcept
        : m_data(s.data())
        , m_size(s.size())
    {
    }
    constexpr StringData(std::string_view s) noexcept
        : m_data(s.data())
        , m_size(s.size())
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
    /// True for every value but null, the empty string included.
    constexpr explicit operator bool() const noexcept
    {
        return m_data;
    }
    char operator[](size_t i) const noexcept
    {
        return m_data[i];
    }

    explicit operator std::string() const
    {
        return std::string(m_data ? m_data : "", m_size);
    }
    operator std::string_view() const noexcept
    {
        return std::string_view(m_data ? m_data : "", m_size);
    }

    /// The first `n` bytes; `n` must not exceed size().
    StringData prefix(size_t n) const noexcept
    {
        return StringData(m_data, n);
    }
    /// The last `n` bytes; `n` must not exceed size().
    StringData suffix(size_t n) const noexcept
    {
        return StringData(m_data ? m_data + m_size - n : nullptr, n);
    }
    /// `n` bytes from offset `i`; the range must lie within the view.
    StringData substr(size_t i, size_t n) const noexcept
    {
        return StringData(m_data ? m_data + i : nullptr, n);
    }

    // The tests below take the needle (or pattern) as argument and this view
    // as the value tested. A null needle begins, ends and is contained in
    // every value, null or not; a non-null needle is never found in null;
    // the empty needle is found in every non-null value.
    bool begins_with(StringData needle) const noexcept
    {
        if (!needle.m_data)
            return true;
        return m_data && needle.m_size <= m_size && bytes_equal(m_data, needle.m_data, needle.m_size);
    }
    bool ends_with(StringData needle) const noexcept
    {
        if (!needle.m_data)
            return true;
        return m_data && needle.m_size <= m_size &&
               bytes_equal(m_data + m_size - needle.m_size, needle.m_data, needle.m_size);
    }
    bool contains(StringData needle) const noexcept
    {
        if (!needle.m_data)
            return true;
        if (!m_data)
            return false;
        return find(needle) != std::string_view::npos;
    }
    /// Byte offset of the first occurrence of `needle`, or npos. Null views
    /// read as empty.
    size_t find(StringData needle) const noexcept
    {
        return std::string_view(*this).find(std::string_view(needle));
    }
    /// Whole-value wildcard match: "*" matches any run of bytes, "?" one
    /// UTF-8 character; there is no escape. Null matches only null.
    bool like(StringData pattern) const noexcept
    {
        if (!m_data || !pattern.m_data)
            return !m_data && !pattern.m_data;
        return util::wildcard_match(m_data, m_size, pattern.m_data, pattern.m_size);
    }

    /// Equal when both are null, or both are non-null with the same bytes.
    friend bool operator==(StringData a, StringData b) noexcept
    {
        return a.m_size == b.m_size && a.is_null() == b.is_null() && bytes_equal(a.m_data, b.m_data, a.m_size);
    }
    friend bool operator!=(StringData a, StringData b) noexcept
    {
        return !(a == b);
    }
    /// Null first, then byte-wise lexicographic on unsigned bytes (a proper
    /// prefix first). This is not the collation order of sorting.
    friend bool operator<(StringData a, StringData b) noexcept
    {
        if (a.is_null() || b.is_null())
            return a.is_null() && !b.is_null();
        return std::string_view(a) < std::string_view(b);
    }
    friend bool operator>(StringData a, StringData b) noexcept
    {
        return b < a;
    }
    friend bool operator<=(StringData a, StringData b) noexcept
    {
        return !(b < a);
    }
    friend bool operator>=(StringData a, StringData b) noexcept
    {
        return !(a < b);
    }

    /// Writes the bytes; null and empty write nothing.
    friend std::ostream& operator<<(std::ostream& out, StringData s)
    {
        if (s.m_size)
            out.write(s.m_data, std::streamsize(s.m_size));
        return out;
    }

private:
    const char* m_data = nullptr;
    size_t m_size = 0;

    static bool bytes_equal(const char* a, const char* b, size_t n) noexcept
    {
        return n == 0 || std::memcmp(a, b, n) == 0;
    }
};

} // namespace ombix

#endif
