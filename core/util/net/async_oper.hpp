#ifndef OMBIX_UTIL_NET_ASYNC_OPER_HPP
#define OMBIX_UTIL_NET_ASYNC_OPER_HPP

// The operation objects of the network event loop, the intrusive queue that
// links them, and the per-owner slot that recycles their memory in place.
// Everything here is touched by the loop's thread only, except where a
// Service documents otherwise.

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

namespace ombix {
namespace util {
namespace network {

class OperQueue;

/// One asynchronous operation: started by an initiating call, completed by
/// the loop, executed (handler called) by the loop's thread. The object lives
/// in a raw block whose size it records, so that its owner can build the next
/// operation of the same kind in the same memory.
class AsyncOper {
public:
    bool in_use() const noexcept
    {
        return m_in_use;
    }
    bool is_complete() const noexcept
    {
        return m_complete;
    }
    bool is_canceled() const noexcept
    {
        return m_canceled;
    }
    void set_complete() noexcept
    {
        m_complete = true;
    }
    void set_canceled() noexcept
    {
        m_canceled = true;
    }

    /// The size of the block that holds the object.
    size_t alloc_size() const noexcept
    {
        return m_size;
    }

    /// Recycles the object, then calls its handler with the result.
    virtual void execute() = 0;
    /// Recycles the object without calling the handler.
    virtual void discard() noexcept
    {
        recycle(this);
    }
    /// The owner is going away: the block is freed when the operation is done.
    virtual void detach_owner() noexcept
    {
        m_orphaned = true;
    }
    virtual ~AsyncOper() = default;

protected:
    AsyncOper(size_t size, bool in_use) noexcept
        : m_size(size)
        , m_in_use(in_use)
    {
    }

    /// Destroys `op`; rebuilds an idle placeholder of the same size in its
    /// block when it still has an owner, otherwise frees the block.
    static void recycle(AsyncOper* op) noexcept;

private:
    const size_t m_size;
    bool m_in_use = false;
    bool m_complete = false;
    bool m_canceled = false;
    bool m_orphaned = false;
    AsyncOper* m_next = nullptr;

    friend class OperQueue;
    friend class OperSlot;
    friend class TriggerExecOperBase;
};

/// What an idle slot holds between operations.
class UnusedOper final : public AsyncOper {
public:
    explicit UnusedOper(size_t size) noexcept
        : AsyncOper(size, false)
    {
    }
    void execute() override {}
    void discard() noexcept override {}
};

inline void AsyncOper::recycle(AsyncOper* op) noexcept
{
    const size_t size = op->m_size;
    const bool orphaned = op->m_orphaned;
    op->~AsyncOper();
    if (orphaned)
        ::operator delete(static_cast<void*>(op));
    else
        new (op) UnusedOper(size);
}

/// First-in-first-out queue linked through the operations themselves into a
/// circle, addressed by its last element; every operation is in at most one
/// queue. Push, pop and splicing a whole queue are constant time.
class OperQueue {
public:
    OperQueue() noexcept = default;
    OperQueue(const OperQueue&) = delete;
    OperQueue& operator=(const OperQueue&) = delete;

    bool empty() const noexcept
    {
        return m_back == nullptr;
    }
    void push_back(AsyncOper* op) noexcept
    {
        if (m_back) {
            op->m_next = m_back->m_next;
            m_back->m_next = op;
        }
        else {
            op->m_next = op;
        }
        m_back = op;
    }
    /// Moves every operation of `other` to the back of this queue.
    void push_back(OperQueue& other) noexcept
    {
        if (!other.m_back)
            return;
        if (m_back) {
            AsyncOper* front = m_back->m_next;
            m_back->m_next = other.m_back->m_next;
            other.m_back->m_next = front;
        }
        m_back = other.m_back;
        other.m_back = nullptr;
    }
    /// Null when empty.
    AsyncOper* pop_front() noexcept
    {
        if (!m_back)
            return nullptr;
        AsyncOper* front = m_back->m_next;
        if (front == m_back)
            m_back = nullptr;
        else
            m_back->m_next = front->m_next;
        front->m_next = nullptr;
        return front;
    }
    /// Discards every operation (recycled, no handler called).
    void clear() noexcept
    {
        while (AsyncOper* op = pop_front())
            op->discard();
    }
    ~OperQueue()
    {
        clear();
    }

private:
    AsyncOper* m_back = nullptr;
};

/// One owner's slot for one kind of operation: holds at most one block, which
/// the next operation reuses when it is large enough, so that an owner
/// repeating the same operation allocates once.
class OperSlot {
public:
    OperSlot() noexcept = default;
    OperSlot(const OperSlot&) = delete;
    OperSlot& operator=(const OperSlot&) = delete;
    ~OperSlot()
    {
        release();
    }

    AsyncOper* get() const noexcept
    {
        return m_oper;
    }
    bool in_use() const noexcept
    {
        return m_oper && m_oper->in_use();
    }

    /// Builds a new `Oper` in the slot. Throws std::logic_error when the
    /// previous operation of this slot has not finished: building over it
    /// would corrupt the queue that holds it.
    template <class Oper, class... Args>
    Oper& start(Args&&... args)
    {
        if (in_use())
            throw std::logic_error("An operation of this kind is already in progress");
        void* block;
        size_t size;
        if (m_oper && m_oper->m_size >= sizeof(Oper)) {
            size = m_oper->m_size;
            block = m_oper;
            m_oper->~AsyncOper();
            m_oper = nullptr;
        }
        else {
            release();
            size = sizeof(Oper);
            block = ::operator new(size);
        }
        try {
            Oper* op = new (block) Oper(size, std::forward<Args>(args)...);
            m_oper = op;
            return *op;
        }
        catch (...) {
            ::operator delete(block);
            throw;
        }
    }

private:
    AsyncOper* m_oper = nullptr;

    void release() noexcept
    {
        if (!m_oper)
            return;
        if (m_oper->in_use()) {
            m_oper->detach_owner();
        }
        else {
            m_oper->~AsyncOper();
            ::operator delete(static_cast<void*>(m_oper));
        }
        m_oper = nullptr;
    }
};

} // namespace network
} // namespace util
} // namespace ombix

#endif
