/*
 * Grows two kinds of byte storage: one tracks its own size and terminating zero, the other is told
 * the used length by its caller. Both allocate and fill the new storage before replacing the
 * members, so a failed allocation leaves the buffer as it was.
 */
#include "core/util/buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ombix {
namespace util {

namespace {
constexpr size_t max_size = std::numeric_limits<size_t>::max();
}

const char* BufferSizeOverflow::what() const noexcept
{
    return "Buffer size overflow";
}

void StringBuffer::append(const char* data, size_t n)
{
    // Written as a subtraction because m_size + n could wrap and pass the check.
    if (n > max_size - m_size)
        throw BufferSizeOverflow();
    size_t new_size = m_size + n;
    reserve(new_size);
    if (n)
        std::memcpy(m_data.get() + m_size, data, n);
    m_size = new_size;
    m_data[new_size] = '\0';
}

void StringBuffer::append(const char* c_str)
{
    append(c_str, std::strlen(c_str));
}

void StringBuffer::reallocate(size_t min_size)
{
    // The terminating zero needs one byte more than the largest size.
    if (min_size == max_size)
        throw BufferSizeOverflow();
    // Doubling would wrap once the top bit is set. Otherwise capacity 16 becomes 32 for min_size
    // 20, but 41 for min_size 40.
    size_t new_capacity = (m_capacity >> 63) ? max_size : std::max(m_capacity * 2, min_size + 1);
    std::unique_ptr<char[]> new_data(new char[new_capacity]);
    if (m_size)
        std::memcpy(new_data.get(), m_data.get(), m_size);
    new_data[m_size] = '\0';
    m_data = std::move(new_data);
    m_capacity = new_capacity;
}

void ByteBuffer::reserve(size_t used, size_t min_capacity)
{
    if (m_capacity >= min_capacity)
        return;
    // Half again as large, unless that product would overflow.
    size_t candidate = m_capacity > max_size / 3 ? size_t(std::numeric_limits<int64_t>::max()) : m_capacity * 3 / 2;
    // From capacity 100, a request for 120 gives 150 and one for 400 gives 400.
    size_t new_capacity = std::max(candidate, min_capacity);
    std::unique_ptr<char[]> new_data(new char[new_capacity]);
    if (used)
        std::memcpy(new_data.get(), m_data.get(), used);
    m_data = std::move(new_data);
    m_capacity = new_capacity;
}

void ByteBuffer::reserve_extra(size_t used, size_t extra)
{
    if (extra > max_size - used)
        throw BufferSizeOverflow();
    reserve(used, used + extra);
}

} // namespace util
} // namespace ombix
