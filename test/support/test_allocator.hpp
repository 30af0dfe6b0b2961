#ifndef OMBIX_TEST_TEST_ALLOCATOR_HPP
#define OMBIX_TEST_TEST_ALLOCATOR_HPP

#include "core/alloc/alloc.hpp"
#include "core/alloc/node_header.hpp"
#include "core/array/array_writer.hpp"
#include "test/support/test_seed.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombix::test {

/// Heap-backed allocator whose refs are small numbers, with a movable baseline.
/// `freeze` makes every block handed out so far read-only and snapshots its
/// bytes, so a test can check that no read-only block was ever written. Freed
/// read-only blocks are kept (as a file's would be) and recorded.
class TestAllocator : public Allocator {
public:
    TestAllocator()
    {
        m_baseline = 8;
        m_layout_version = 1;
    }
    ~TestAllocator() override
    {
        for (auto& b : m_blocks)
            std::free(b.second.addr);
    }

    void verify() const override {}

    NodeHandle allocate(size_t size) override
    {
        if (m_fail_countdown >= 0 && m_fail_countdown-- == 0)
            throw std::bad_alloc();
        bump_layout_version();
        char* p = static_cast<char*>(std::malloc(size));
        if (!p)
            throw std::bad_alloc();
        NodeRef ref = m_next;
        m_next += (size + 15) & ~size_t(7); // a gap, so refs never run into each other
        m_blocks[ref] = {p, size, false};
        return {p, ref};
    }

    NodeHandle reallocate(NodeRef ref, const char* addr, size_t old_size, size_t new_size) override
    {
        NodeHandle h = allocate(new_size);
        std::memcpy(h.m_addr, addr, std::min(old_size, new_size));
        free(ref, addr);
        return h;
    }

    void free(NodeRef ref, const char* addr) noexcept override
    {
        bump_layout_version();
        auto it = m_blocks.find(ref);
        if (it == m_blocks.end() || it->second.addr != addr || it->second.freed)
            std::abort(); // double free or a foreign block
        if (is_read_only(ref)) {
            it->second.freed = true;
            m_freed_read_only.push_back(ref);
            return;
        }
        std::free(it->second.addr);
        m_blocks.erase(it);
    }

    char* translate(NodeRef ref) const noexcept override
    {
        auto it = m_blocks.find(ref);
        return it == m_blocks.end() ? nullptr : it->second.addr;
    }

    /// Everything handed out so far becomes read-only.
    void freeze()
    {
        bump_global_layout_version();
        m_baseline = m_next;
        for (auto& b : m_blocks)
            if (!m_snapshots.count(b.first))
                m_snapshots[b.first] = std::string(b.second.addr, b.second.size);
    }

    /// True when every frozen block still holds the bytes it had when frozen.
    bool frozen_blocks_unchanged() const
    {
        for (auto& s : m_snapshots) {
            auto it = m_blocks.find(s.first);
            if (it == m_blocks.end() || it->second.size != s.second.size() ||
                std::memcmp(it->second.addr, s.second.data(), s.second.size()) != 0)
                return false;
        }
        return true;
    }

    /// Writable blocks not yet released.
    size_t live_writable() const
    {
        size_t n = 0;
        for (auto& b : m_blocks)
            n += !is_read_only(b.first);
        return n;
    }

    /// The n-th allocation from now (0 = the next) throws `std::bad_alloc`; -1 never.
    void fail_after(int n) { m_fail_countdown = n; }

    std::vector<NodeRef> m_freed_read_only;

private:
    struct Block {
        char* addr;
        size_t size;
        bool freed;
    };
    std::map<NodeRef, Block> m_blocks;
    std::map<NodeRef, std::string> m_snapshots;
    NodeRef m_next = 8;
    int m_fail_countdown = -1;
};

/// Writer into a byte vector, laid out as a file would be: each node at the
/// returned position, with the checksum word in place of its first four bytes
/// and zero past its elements.
class MemoryWriter : public _impl::ArrayWriterBase {
public:
    NodeRef write_array(const char* data, size_t size, uint32_t checksum) override
    {
        if (m_fail_countdown >= 0 && m_fail_countdown-- == 0)
            throw std::runtime_error("write failed");
        const NodeRef ref = m_buffer.size();
        const unsigned char word[4] = {uint8_t(checksum), uint8_t(checksum >> 8), uint8_t(checksum >> 16),
                                       uint8_t(checksum >> 24)};
        m_buffer.insert(m_buffer.end(), word, word + 4);
        m_buffer.insert(m_buffer.end(), data + 4, data + size);
        NodeHeader::clear_past_elements(data, size, m_buffer.data() + m_buffer.size() - 8);
        m_writes.push_back(ref);
        return ref;
    }
    const char* at(NodeRef ref) const { return m_buffer.data() + ref; }

    std::vector<char> m_buffer = std::vector<char>(24, 0); // room for a file header
    std::vector<NodeRef> m_writes;
    int m_fail_countdown = -1;
};

/// Read-only view of what a `MemoryWriter` wrote, addressed by the writer's refs.
class WrittenAllocator : public Allocator {
public:
    explicit WrittenAllocator(const MemoryWriter& out)
        : m_out(out)
    {
        m_baseline = uint64_t(-1);
    }
    void verify() const override {}
    NodeHandle allocate(size_t) override { throw std::bad_alloc(); }
    NodeHandle reallocate(NodeRef, const char*, size_t, size_t) override { throw std::bad_alloc(); }
    void free(NodeRef, const char*) noexcept override { std::abort(); }
    char* translate(NodeRef ref) const noexcept override { return const_cast<char*>(m_out.at(ref)); }

private:
    const MemoryWriter& m_out;
};

} // namespace ombix::test

#endif
