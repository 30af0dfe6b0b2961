#ifndef OMBIX_UTIL_BUFFER_HPP
#define OMBIX_UTIL_BUFFER_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

namespace ombix {
namespace util {

/// Thrown, before anything changes, when a buffer size would overflow.
class BufferSizeOverflow : public std::exception {
public:
    const char* what() const noexcept override;
};

/// A growable byte string that always keeps a zero byte after its content
/// (once anything has been stored), so it can be handed out as C text. Growth
/// at least doubles the capacity, so appends run in amortised constant time.
class StringBuffer {
public:
    StringBuffer() noexcept = default;

    /// Appends `n` bytes. Throws BufferSizeOverflow (buffer unchanged) or the
    /// allocation failure (buffer unchanged).
    void append(const char* data, size_t n);
    void append(const char* c_str);

    /// The content, zero-terminated; "" before anything was stored.
    const char* c_str() const noexcept
    {
        return m_data ? m_data.get() : "";
    }
    char* data() noexcept
    {
        return m_data.get();
    }
    const char* data() const noexcept
    {
        return m_data.get();
    }
    size_t size() const noexcept
    {
        return m_size;
    }
    /// Bytes of storage, the terminating zero included; 0 before any storage.
    size_t capacity() const noexcept
    {
        return m_capacity;
    }
    bool empty() const noexcept
    {
        return m_size == 0;
    }

    /// Makes room for `min_size` characters and the terminating zero.
    void reserve(size_t min_size)
    {
        if (!m_data || m_capacity - 1 < min_size)
            reallocate(min_size);
    }
    /// Sets the size; new bytes are unspecified, the terminating zero is kept.
    void resize(size_t new_size)
    {
        reserve(new_size);
        m_size = new_size;
        m_data[new_size] = '\0';
    }
    void clear() noexcept
    {
        m_size = 0;
        if (m_data)
            m_data[0] = '\0';
    }

    /// Replaces the storage by one that holds `min_size` characters and the
    /// terminating zero, keeping the content.
    void reallocate(size_t min_size);

private:
    std::unique_ptr<char[]> m_data;
    size_t m_capacity = 0;
    size_t m_size = 0;
};

/// A growable byte array whose users keep the used length themselves.
/// Growth is by half the capacity at least.
class ByteBuffer {
public:
    ByteBuffer() noexcept = default;

    char* data() noexcept
    {
        return m_data.get();
    }
    const char* data() const noexcept
    {
        return m_data.get();
    }
    size_t capacity() const noexcept
    {
        return m_capacity;
    }

    /// Grows to at least `min_capacity` bytes, keeping the first `used` bytes.
    void reserve(size_t used, size_t min_capacity);
    /// Makes room for `extra` bytes after `used`; throws BufferSizeOverflow
    /// when that sum overflows.
    void reserve_extra(size_t used, size_t extra);

private:
    std::unique_ptr<char[]> m_data;
    size_t m_capacity = 0;
};

} // namespace util
} // namespace ombix

#endif
