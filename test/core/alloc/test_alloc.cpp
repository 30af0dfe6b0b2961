/*
 * Tests the default allocator, where a ref is the node's address, and the content version counter.
 * The first two tests use the shared instance and free what they allocate; the counter tests make
 * their own allocator, so that they start from version 0.
 */
#include "core/alloc/alloc.hpp"
#include "core/array/array.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace ombix;

TEST(DefaultAllocator, RefIsTheAddressAndAlwaysWritable)
{
    Allocator& alloc = Allocator::default_instance();
    EXPECT_EQ(&alloc, &Allocator::default_instance());
    EXPECT_EQ(alloc.get_baseline(), 1u);
    EXPECT_EQ(alloc.translate(0), nullptr);

    NodeHandle h = alloc.allocate(24);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h.m_addr), uintptr_t(h.m_ref));
    EXPECT_EQ(h.m_ref % 8, 0u);
    EXPECT_FALSE(alloc.is_read_only(h.m_ref));
    EXPECT_EQ(alloc.translate(h.m_ref), h.m_addr);

    // The 23 characters and their terminating zero fill all 24 bytes.
    std::memcpy(h.m_addr, "0123456789abcdefghijklm", 24);
    // The block may move, so from here on only `g` is used; the old content must be in its first
    // 24 bytes.
    NodeHandle g = alloc.reallocate(h.m_ref, h.m_addr, 24, 4096);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g.m_addr), uintptr_t(g.m_ref));
    EXPECT_EQ(std::memcmp(g.m_addr, "0123456789abcdefghijklm", 24), 0);
    alloc.free(g.m_ref, g.m_addr);
}

TEST(DefaultAllocator, ChangingANodeNeverCopiesIt)
{
    Array a(Allocator::default_instance());
    a.create();
    const NodeRef ref = a.get_ref();
    EXPECT_EQ(Allocator::default_instance().translate(ref), a.get_header());
    a.insert(0, 1);
    a.set(0, 0);
    a.truncate(0);
    EXPECT_EQ(a.get_ref(), ref); // room for all of it in the first 128 bytes
    a.destroy_tree();
}

// A bump counts only if the current version has been observed: two bumps from 0 give 1, and one
// more after observing gives 2. Observing again without a bump changes nothing.
TEST(Allocator, ContentVersionBumpsOncePerObservation)
{
    DefaultAllocator alloc;
    EXPECT_EQ(alloc.get_content_version(), 0u);
    alloc.bump_content_version();
    alloc.bump_content_version();
    EXPECT_EQ(alloc.get_content_version(), 1u);
    EXPECT_EQ(alloc.observe_content_version(), 1u);
    alloc.bump_content_version();
    EXPECT_EQ(alloc.get_content_version(), 2u);
    EXPECT_EQ(alloc.observe_content_version(), 2u);
    EXPECT_EQ(alloc.observe_content_version(), 2u);
    alloc.bump_content_version();
    EXPECT_EQ(alloc.get_content_version(), 3u);
}

TEST(Allocator, ConcurrentBumpsBetweenObservationsCountOnce)
{
    DefaultAllocator alloc;
    for (uint64_t round = 1; round <= 20; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 100; ++i)
                    alloc.bump_content_version();
            });
        // Joined first, so that all 400 bumps of the round precede the observation; together they
        // raise the version by one, to 20 after the last round.
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(alloc.observe_content_version(), round);
    }
}
