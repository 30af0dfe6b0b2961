#include "core/util/large_page_allocator.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix::util;

// A vector grown one element at a time passes from the heap to large
// mappings of its own and keeps every element on the way; every byte of a
// large array is writable and the array starts on a large page.
TEST(LargePageAllocator, GrownArraysKeepTheirElementsAcrossTheThreshold)
{
    struct Case {
        const char* what;
        size_t elements;
    };
    const size_t at_threshold = large_page_size / sizeof(uint64_t);
    const Case cases[] = {
        {"on the heap", 1000},
        {"just below a large page", at_threshold - 1},
        {"one large page", at_threshold},
        {"just past one large page", at_threshold + 1},
        {"several large pages", 5 * at_threshold + 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint64_t, LargePageAllocator<uint64_t>> v;
        for (size_t i = 0; i < c.elements; ++i)
            v.push_back(i * 2654435761u);
        if (v.capacity() * sizeof(uint64_t) >= large_page_size) {
            EXPECT_EQ(uintptr_t(v.data()) % large_page_size, 0u);
        }
        for (size_t i = 0; i < c.elements; ++i)
            ASSERT_EQ(v[i], i * 2654435761u) << i;

        // Copies and exact sizes that fall on either side of the threshold.
        const std::vector<uint64_t, LargePageAllocator<uint64_t>> copy = v;
        ASSERT_EQ(copy, v);
        v.shrink_to_fit();
        ASSERT_EQ(copy, v);
    }
}

TEST(LargePageAllocator, RawLargeAllocationsAreWholeAndSeparate)
{
    const size_t sizes[] = {large_page_size, large_page_size + 1, 3 * large_page_size - 5};
    std::vector<unsigned char*> blocks;
    for (size_t size : sizes) {
        auto p = static_cast<unsigned char*>(allocate_large(size));
        EXPECT_EQ(uintptr_t(p) % large_page_size, 0u);
        for (size_t i = 0; i < size; i += 4096)
            p[i] = static_cast<unsigned char>(size);
        p[size - 1] = static_cast<unsigned char>(size);
        blocks.push_back(p);
    }
    for (size_t k = 0; k < blocks.size(); ++k) {
        EXPECT_EQ(blocks[k][0], static_cast<unsigned char>(sizes[k]));
        EXPECT_EQ(blocks[k][sizes[k] - 1], static_cast<unsigned char>(sizes[k]));
        deallocate_large(blocks[k], sizes[k]);
    }
    EXPECT_THROW(LargePageAllocator<uint64_t>().allocate(SIZE_MAX / 4), std::bad_array_new_length);
}
