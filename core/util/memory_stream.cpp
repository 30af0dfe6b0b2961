/*
 * Serves stream reads, put-backs and seeks from a caller's memory through one cursor kept between
 * begin and end. No get area is set, so the base class comes to these overrides for its
 * characters; uflow advances the cursor, underflow only peeks. A refused put-back or seek leaves
 * the cursor where it was.
 */
#include "core/util/memory_stream.hpp"

namespace ombix {
namespace util {

using traits = std::char_traits<char>;

MemoryInputStreambuf::int_type MemoryInputStreambuf::underflow()
{
    if (m_curr == m_end)
        return traits::eof();
    // to_int_type makes byte 0xFF 255, so it is not mistaken for eof.
    return traits::to_int_type(*m_curr);
}

MemoryInputStreambuf::int_type MemoryInputStreambuf::uflow()
{
    if (m_curr == m_end)
        return traits::eof();
    return traits::to_int_type(*m_curr++);
}

MemoryInputStreambuf::int_type MemoryInputStreambuf::pbackfail(int_type c)
{
    if (m_curr == m_begin)
        return traits::eof();
    // An eof argument steps back whatever the byte is; another value must match it, since the
    // range is read-only.
    if (!traits::eq_int_type(c, traits::eof()) && c != traits::to_int_type(m_curr[-1]))
        return traits::eof();
    --m_curr;
    return traits::to_int_type(*m_curr);
}

std::streamsize MemoryInputStreambuf::showmanyc()
{
    return m_end - m_curr;
}

MemoryInputStreambuf::pos_type MemoryInputStreambuf::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                             std::ios_base::openmode which)
{
    const pos_type failed = pos_type(off_type(-1));
    // Must be exactly in: pubseekoff's default of in | out fails too.
    if (which != std::ios_base::in)
        return failed;
    const char* base;
    switch (dir) {
        case std::ios_base::beg:
            base = m_begin;
            break;
        case std::ios_base::cur:
            base = m_curr;
            break;
        case std::ios_base::end:
            base = m_end;
            break;
        default:
            return failed;
    }
    // Compare offsets, never form a pointer outside the range.
    if (offset < m_begin - base || offset > m_end - base)
        return failed;
    // With 10 bytes and dir end, offset -3 gives target 7.
    off_type target = (base - m_begin) + offset;
    m_curr = m_begin + target;
    return pos_type(target);
}

MemoryInputStreambuf::pos_type MemoryInputStreambuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
    const pos_type failed = pos_type(off_type(-1));
    off_type p = off_type(pos);
    if (which != std::ios_base::in || p < 0 || p > m_end - m_begin)
        return failed;
    m_curr = m_begin + p;
    return pos;
}

} // namespace util
} // namespace ombix
