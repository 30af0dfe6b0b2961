#ifndef OMBIX_UTIL_NET_RESETTABLE_OUTPUT_STREAM_HPP
#define OMBIX_UTIL_NET_RESETTABLE_OUTPUT_STREAM_HPP

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>

namespace ombix {
namespace util {

/// An output buffer that grows as needed and can be emptied without giving
/// up its memory, so that a message built in it again and again allocates
/// only until it has seen the largest one.
template <class C, class T = std::char_traits<C>>
class BasicResettableExpandableOutputStreambuf : public std::basic_streambuf<C, T> {
public:
    using int_type = typename T::int_type;

    /// Back to empty; storage and capacity are kept.
    void reset() noexcept
    {
        this->setp(m_buffer.get(), m_buffer.get() + m_capacity);
    }
    C* data() noexcept
    {
        return m_buffer.get();
    }
    const C* data() const noexcept
    {
        return m_buffer.get();
    }
    /// Characters written since the last reset.
    size_t size() const noexcept
    {
        return size_t(this->pptr() - m_buffer.get());
    }

protected:
    int_type overflow(int_type c) override
    {
        if (T::eq_int_type(c, T::eof()))
            return T::not_eof(c);
        reserve_more(1);
        *this->pptr() = T::to_char_type(c);
        this->pbump(1);
        return c;
    }
    std::streamsize xsputn(const C* s, std::streamsize n) override
    {
        if (n <= 0)
            return 0;
        if (size_t(this->epptr() - this->pptr()) < size_t(n))
            reserve_more(size_t(n));
        std::memcpy(this->pptr(), s, size_t(n) * sizeof(C));
        // setp keeps the start at the buffer; pbump's int cannot hold every count.
        this->setp(this->pptr() + n, this->epptr());
        return n;
    }

private:
    std::unique_ptr<C[]> m_buffer;
    size_t m_capacity = 0;

    void reserve_more(size_t extra)
    {
        const size_t used = size();
        const size_t capacity = std::max({m_capacity * 2, used + extra, size_t(256)});
        std::unique_ptr<C[]> buffer(new C[capacity]);
        if (used)
            std::memcpy(buffer.get(), m_buffer.get(), used * sizeof(C));
        m_buffer = std::move(buffer);
        m_capacity = capacity;
        this->setp(m_buffer.get() + used, m_buffer.get() + m_capacity);
    }
};

/// An output stream over one such buffer.
template <class C, class T = std::char_traits<C>>
class BasicResettableExpandableBufferOutputStream : public std::basic_ostream<C, T> {
public:
    BasicResettableExpandableBufferOutputStream()
        : std::basic_ostream<C, T>(&m_streambuf)
    {
    }
    /// Empties the buffer and clears the stream's error state.
    void reset() noexcept
    {
        m_streambuf.reset();
        this->clear();
    }
    C* data() noexcept
    {
        return m_streambuf.data();
    }
    const C* data() const noexcept
    {
        return m_streambuf.data();
    }
    size_t size() const noexcept
    {
        return m_streambuf.size();
    }

private:
    BasicResettableExpandableOutputStreambuf<C, T> m_streambuf;
};

using ResettableExpandableBufferOutputStream = BasicResettableExpandableBufferOutputStream<char>;

} // namespace util
} // namespace ombix

#endif
