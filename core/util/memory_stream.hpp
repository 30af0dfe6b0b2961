#ifndef OMBIX_UTIL_MEMORY_STREAM_HPP
#define OMBIX_UTIL_MEMORY_STREAM_HPP

#include <cstddef>
#include <istream>
#include <streambuf>

namespace ombix {
namespace util {

/// A read-only stream buffer over a caller-owned memory range, which must
/// outlive it. Reads go straight to the range (no get area); seeking works on
/// the input side only; writing always fails.
class MemoryInputStreambuf : public std::streambuf {
public:
    MemoryInputStreambuf() noexcept = default;

    /// Reads from [begin, end) from its start.
    void set_buffer(const char* begin, const char* end) noexcept
    {
        m_begin = begin;
        m_end = end;
        m_curr = begin;
    }
    /// The position of the next read.
    const char* get_curr() const noexcept
    {
        return m_curr;
    }

protected:
    int_type underflow() override;
    int_type uflow() override;
    int_type pbackfail(int_type c) override;
    std::streamsize showmanyc() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    const char* m_begin = nullptr;
    const char* m_end = nullptr;
    const char* m_curr = nullptr;
};

/// An input stream over a caller-owned memory range.
class MemoryInputStream : public std::istream {
public:
    MemoryInputStream()
        : std::istream(&m_streambuf)
    {
    }

    void set_buffer(const char* begin, const char* end) noexcept
    {
        m_streambuf.set_buffer(begin, end);
        clear();
    }

private:
    MemoryInputStreambuf m_streambuf;
};

} // namespace util
} // namespace ombix

#endif
