#ifndef OMBIX_UTIL_NET_STREAM_OPS_HPP
#define OMBIX_UTIL_NET_STREAM_OPS_HPP

// The buffered read and the complete write shared by every stream type. A
// stream supplies: descriptor(), read_slot(), write_slot(),
// ensure_nonblocking() (may throw std::system_error), the non-blocking
// primitives read_some() and write_some(), which report EAGAIN when they
// would block, blocked_wait_for(usual), the readiness a primitive that
// reported EAGAIN waits for (a TLS engine may need to write in order to read),
// and proceeds_at_once: true for a stream whose engine may hold data that
// the descriptor's readiness does not show, so that operations try it at once
// and go on while it delivers.

#include "core/util/error_category.hpp"
#include "core/util/net/network_error.hpp"
#include "core/util/net/service.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace ombix {
namespace util {
namespace network {

/// Bytes read from a stream but not yet handed out. Every buffered read of a
/// connection goes through one, so that reading up to a delimiter costs no
/// system call per byte; what a read leaves stays for the next one.
class ReadAheadBuffer {
public:
    static constexpr size_t capacity = 1024;

    ReadAheadBuffer()
        : m_storage(new char[capacity])
    {
    }
    bool empty() const noexcept
    {
        return m_begin == m_end;
    }
    /// Drops what is buffered, for a new connection.
    void clear() noexcept
    {
        m_begin = m_end = nullptr;
    }

private:
    char* m_begin = nullptr;
    char* m_end = nullptr;
    const std::unique_ptr<char[]> m_storage;

    template <class Stream>
    friend class BufferedReadOperBase;
};

inline bool would_block(const std::error_code& ec) noexcept
{
    return ec == system_error_code(EAGAIN) || ec == system_error_code(EWOULDBLOCK);
}

/// Hands `op` to the loop; if that fails the operation is discarded, so that
/// its slot is free again, and the error propagates.
inline void add_or_discard(Service& service, Descriptor& desc, IoOper& op, WaitFor wait_for)
{
    try {
        service.add_io_oper(desc, op, wait_for);
    }
    catch (...) {
        op.discard();
        throw;
    }
}

template <class Stream>
class BufferedReadOperBase : public IoOper {
public:
    BufferedReadOperBase(size_t size, Stream& stream, ReadAheadBuffer& rab, char* buffer, size_t buffer_size,
                         int delim) noexcept
        : IoOper(size, true)
        , m_stream(stream)
        , m_rab(rab)
        , m_begin(buffer)
        , m_end(buffer + buffer_size)
        , m_curr(buffer)
        , m_delim(delim)
    {
    }

    Descriptor& descriptor() noexcept override
    {
        return m_stream.descriptor();
    }

    /// Takes what the read-ahead buffer holds; true when the read is finished
    /// (m_error says how).
    bool take_buffered() noexcept
    {
        size_t n = std::min(size_t(m_end - m_curr), size_t(m_rab.m_end - m_rab.m_begin));
        size_t i = n;
        if (m_delim != -1) {
            if (const void* p = n ? std::memchr(m_rab.m_begin, m_delim, n) : nullptr)
                i = size_t(static_cast<const char*>(p) - m_rab.m_begin);
        }
        if (i)
            std::memcpy(m_curr, m_rab.m_begin, i);
        m_curr += i;
        m_rab.m_begin += i;
        if (m_curr != m_end) {
            if (m_rab.m_begin == m_rab.m_end)
                return false;
            // Stopped short of both ends: at the delimiter, which is part of the line.
            *m_curr++ = *m_rab.m_begin++;
            return true;
        }
        if (m_delim != -1)
            m_error = error::delimiter_not_found;
        return true;
    }

    WaitFor proceed() noexcept override
    {
        for (;;) {
            const WaitFor wait_for = proceed_once();
            if (wait_for != WaitFor::nothing || is_complete() || !Stream::proceeds_at_once)
                return wait_for;
        }
    }

    /// One primitive read; nothing with the operation incomplete means: try again.
    WaitFor proceed_once() noexcept
    {
        std::error_code ec;
        // The read-ahead buffer is empty here. A read without a delimiter never
        // takes more than its destination, so one with room for a whole buffer
        // reads straight into it: no copy, and one pass per arrival instead of
        // one per 1024 bytes.
        const size_t room = size_t(m_end - m_curr);
        if (m_delim == -1 && room >= ReadAheadBuffer::capacity) {
            const size_t n = m_stream.read_some(m_curr, room, ec);
            if (ec && !would_block(ec)) {
                m_error = ec;
                set_complete();
                return WaitFor::nothing;
            }
            m_curr += n;
            if (n == 0)
                return m_stream.blocked_wait_for(WaitFor::readable);
            if (m_curr != m_end)
                return Stream::proceeds_at_once ? WaitFor::nothing : WaitFor::readable;
            set_complete();
            return WaitFor::nothing;
        }
        const size_t n = m_stream.read_some(m_rab.m_storage.get(), ReadAheadBuffer::capacity, ec);
        if (ec && !would_block(ec)) {
            m_error = ec;
            set_complete();
            return WaitFor::nothing;
        }
        if (n == 0)
            return m_stream.blocked_wait_for(WaitFor::readable);
        m_rab.m_begin = m_rab.m_storage.get();
        m_rab.m_end = m_rab.m_begin + n;
        if (!take_buffered())
            return Stream::proceeds_at_once ? WaitFor::nothing : WaitFor::readable;
        set_complete();
        return WaitFor::nothing;
    }

protected:
    Stream& m_stream;
    std::error_code m_error;
    ReadAheadBuffer& m_rab;
    char* const m_begin;
    char* const m_end;
    char* m_curr;
    const int m_delim; // -1 for none
};

template <class Stream, class H>
class BufferedReadOper final : public BufferedReadOperBase<Stream> {
public:
    BufferedReadOper(size_t size, Stream& stream, ReadAheadBuffer& rab, char* buffer, size_t buffer_size, int delim,
                     H&& handler)
        : BufferedReadOperBase<Stream>(size, stream, rab, buffer, buffer_size, delim)
        , m_handler(std::move(handler))
    {
    }
    void execute() override
    {
        const std::error_code ec = this->is_canceled() ? operation_aborted() : this->m_error;
        const size_t count = size_t(this->m_curr - this->m_begin);
        H handler = std::move(m_handler);
        AsyncOper::recycle(this);
        handler(ec, count);
    }

private:
    H m_handler;
};

template <class Stream>
class WriteOperBase : public IoOper {
public:
    WriteOperBase(size_t size, Stream& stream, const char* data, size_t data_size) noexcept
        : IoOper(size, true)
        , m_stream(stream)
        , m_begin(data)
        , m_end(data + data_size)
        , m_curr(data)
    {
    }

    Descriptor& descriptor() noexcept override
    {
        return m_stream.descriptor();
    }

    WaitFor proceed() noexcept override
    {
        for (;;) {
            std::error_code ec;
            const size_t n = m_stream.write_some(m_curr, size_t(m_end - m_curr), ec);
            if (ec && !would_block(ec)) {
                m_error = ec;
                set_complete();
                return WaitFor::nothing;
            }
            if (n == 0)
                return m_stream.blocked_wait_for(WaitFor::writable);
            m_curr += n;
            if (m_curr == m_end) {
                set_complete();
                return WaitFor::nothing;
            }
            if (!Stream::proceeds_at_once)
                return WaitFor::writable;
        }
    }

protected:
    Stream& m_stream;
    std::error_code m_error;
    const char* const m_begin;
    const char* const m_end;
    const char* m_curr;
};

template <class Stream, class H>
class WriteOper final : public WriteOperBase<Stream> {
public:
    WriteOper(size_t size, Stream& stream, const char* data, size_t data_size, H&& handler)
        : WriteOperBase<Stream>(size, stream, data, data_size)
        , m_handler(std::move(handler))
    {
    }
    void execute() override
    {
        const std::error_code ec = this->is_canceled() ? operation_aborted() : this->m_error;
        const size_t count = size_t(this->m_curr - this->m_begin);
        H handler = std::move(m_handler);
        AsyncOper::recycle(this);
        handler(ec, count);
    }

private:
    H m_handler;
};

/// The initiating calls, shared by the stream types.
template <class Stream>
struct BasicStreamOps {
    /// Reads exactly `size` bytes (delim -1), or up to and including the
    /// first `delim` byte, which must fit in `size`.
    template <class H>
    static void async_read(Stream& stream, char* buffer, size_t size, int delim, ReadAheadBuffer& rab, H handler)
    {
        auto& op = stream.read_slot().template start<BufferedReadOper<Stream, H>>(stream, rab, buffer, size, delim,
                                                                                 std::move(handler));
        if (op.take_buffered()) {
            op.set_complete();
            stream.descriptor().service().add_completed_oper(op);
            return;
        }
        try {
            stream.ensure_nonblocking();
        }
        catch (...) {
            op.discard();
            throw;
        }
        add_or_discard(stream.descriptor().service(), stream.descriptor(), op,
                       Stream::proceeds_at_once ? op.proceed() : WaitFor::readable);
    }

    template <class H>
    static void async_write(Stream& stream, const char* data, size_t size, H handler)
    {
        auto& op = stream.write_slot().template start<WriteOper<Stream, H>>(stream, data, size, std::move(handler));
        if (size == 0) {
            op.set_complete();
            stream.descriptor().service().add_completed_oper(op);
            return;
        }
        try {
            stream.ensure_nonblocking();
        }
        catch (...) {
            op.discard();
            throw;
        }
        add_or_discard(stream.descriptor().service(), stream.descriptor(), op,
                       Stream::proceeds_at_once ? op.proceed() : WaitFor::writable);
    }
};

} // namespace network
} // namespace util
} // namespace ombix

#endif
