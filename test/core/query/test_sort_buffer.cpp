#include "core/query/sort_buffer.hpp"
#include "core/query/views.hpp"
#include "core/table/table.hpp"
#include "core/util/collation.hpp"

#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace test_sort_buffer {

namespace {

long thread_minor_faults()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void touch_every_page(void* p, size_t bytes)
{
    auto bytes_at = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < bytes; i += 4096)
        bytes_at[i] = 1;
    bytes_at[bytes - 1] = 1;
}

/// Whether [p, p + bytes) is mapped in full: mincore fails on any page that
/// is not.
bool mapped(const void* p, size_t bytes)
{
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> flags((bytes + page - 1) / page);
    return ::mincore(const_cast<void*>(p), bytes, flags.data()) == 0;
}

constexpr size_t large_list = size_t(5) << 20;

// A view sorts again after every commit: the lists of its sort, of every
// size past what the heap is left, come back on its thread as the pages the
// last sort touched, not as fresh memory faulted in page by page.
TEST(SortBuffer, ListsFreedComeBackToTheThreadWithoutPageFaults)
{
    struct Case {
        const char* what;
        size_t bytes;
    };
    const Case cases[] = {
        {"a few pages", 20 << 10},
        {"a few hundred kilobytes", 300 << 10},
        {"most of a large page", 1500 << 10},
        {"several large pages", large_list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* p = allocate_sort_buffer(c.bytes);
        touch_every_page(p, c.bytes);
        free_sort_buffer(p, c.bytes);
        sort_begins();
        void* again = allocate_sort_buffer(c.bytes);
        const long faults = thread_minor_faults();
        touch_every_page(again, c.bytes);
        EXPECT_EQ(thread_minor_faults() - faults, 0);
        free_sort_buffer(again, c.bytes);
    }
}

// What the process keeps is bounded: a list larger than it keeps goes back at
// once, and one that none of the later sorts took goes back after some,
// while one each sort takes stays.
TEST(SortBuffer, ListsNoSortTakesGoBackToTheSystem)
{
    const size_t huge = size_t(80) << 20;
    void* once = allocate_sort_buffer(huge);
    free_sort_buffer(once, huge);
    EXPECT_FALSE(mapped(once, huge));

    void* idle = allocate_sort_buffer(large_list);
    free_sort_buffer(idle, large_list);
    const size_t used_bytes = 3 << 20;
    void* used = allocate_sort_buffer(used_bytes);
    free_sort_buffer(used, used_bytes);
    ASSERT_TRUE(mapped(idle, large_list));
    for (int sort = 0; sort < 100; ++sort) {
        sort_begins();
        void* p = allocate_sort_buffer(used_bytes);
        ASSERT_EQ(p, used) << sort;
        free_sort_buffer(p, used_bytes);
    }
    EXPECT_FALSE(mapped(idle, large_list));
    EXPECT_TRUE(mapped(used, used_bytes));
}

enum { col_int, col_text };

struct Rows {
    TableRef table = Table::create();
    std::vector<int64_t> ints;
    std::vector<std::string> texts;

    Rows(size_t n, std::mt19937_64& rng)
    {
        table->add_column(type_Int, "i");
        table->add_column(type_String, "s");
        table->insert_empty_row(0, n);
        const char* stems[] = {"item ", "Item ", "\xc3\xa9t\xc3\xa9 ", "", "https://example.com/items/"};
        for (size_t i = 0; i < n; ++i) {
            ints.push_back(int64_t(rng() % (n / 3 + 1)) - int64_t(n / 6));
            texts.push_back(stems[rng() % 5] + std::to_string(rng() % (n / 2 + 1)));
            table->set_int(col_int, i, ints.back());
            table->set_string(col_text, i, StringData(texts.back()));
        }
    }
};

struct Order {
    const char* what;
    std::vector<size_t> cols;
    std::vector<bool> ascending;
};
const Order orders[] = {
    {"int", {col_int}, {true}},
    {"text", {col_text}, {true}},
    {"int descending, text", {col_int, col_text}, {false, true}},
};

std::vector<int64_t> model_sort(const Rows& rows, std::vector<int64_t> list, const Order& order)
{
    std::stable_sort(list.begin(), list.end(), [&](int64_t a, int64_t b) {
        for (size_t k = 0; k < order.cols.size(); ++k) {
            int c;
            if (order.cols[k] == col_int) {
                const int64_t x = rows.ints[size_t(a)], y = rows.ints[size_t(b)];
                c = x < y ? -1 : x > y ? 1 : 0;
            }
            else {
                const StringData x(rows.texts[size_t(a)]), y(rows.texts[size_t(b)]);
                c = utf8_collate_less(x, y) ? -1 : utf8_collate_less(y, x) ? 1 : 0;
            }
            if (c != 0)
                return order.ascending[k] ? c < 0 : c > 0;
        }
        return false;
    });
    return list;
}

/// Sorts `list` by `order` through a column of rows, as a view does.
std::vector<int64_t> sort_rows(const Rows& rows, const std::vector<int64_t>& list, const Order& order)
{
    Allocator& alloc = Allocator::default_instance();
    IntegerColumn col(alloc, IntegerColumn::create(alloc));
    for (int64_t r : list)
        col.append(r);
    CommonDescriptor::Paths paths;
    for (size_t c : order.cols)
        paths.push_back({c});
    DescriptorOrdering ordering;
    ordering.append_sort(SortDescriptor(*rows.table, paths, order.ascending));
    DescriptorOrdering::apply(ordering, col);
    std::vector<int64_t> sorted;
    for (size_t i = 0; i < col.size(); ++i)
        sorted.push_back(col.get(i));
    col.destroy();
    return sorted;
}

/// Lists of rows of `rows` (n of them) to sort in turn: every row in a new
/// random order each time, long and short, so that the lists of a sort take
/// memory that earlier sorts of another size or order left written.
std::vector<std::vector<int64_t>> lists_to_sort(size_t n, std::mt19937_64& rng)
{
    std::vector<std::vector<int64_t>> lists;
    for (size_t length : {n, n / 7, n, n}) {
        std::vector<int64_t> list(n);
        for (size_t i = 0; i < n; ++i)
            list[i] = int64_t(i);
        std::shuffle(list.begin(), list.end(), rng);
        list.resize(length);
        lists.push_back(std::move(list));
    }
    return lists;
}

// Lists from below the size the heap keeps to several large pages, each
// sorted again and again.
TEST(SortBuffer, SortsAgainOfEverySizeAgreeWithTheStableSort)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (size_t n : {300, 2000, 12000, 60000}) {
        const Rows rows(n, rng);
        for (const Order& order : orders) {
            for (const std::vector<int64_t>& list : lists_to_sort(n, rng)) {
                ASSERT_EQ(sort_rows(rows, list, order), model_sort(rows, list, order))
                    << order.what << ", " << list.size() << " of " << n << " rows";
            }
        }
    }
}

// Sorts run on the notifiers' threads and the user's at once: each sort's
// lists are its own while it runs, and a list freed on another thread than
// the one that took it serves the sorts of the thread that freed it.
TEST(SortBufferConcurrent, SortsOnTwoThreadsAtOnceAgreeWithTheStableSort)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Made on this thread, freed on the first sorter's.
    auto handed = std::make_unique<SortBuffer<uint64_t>>(large_list / sizeof(uint64_t), 7);
    const void* handed_at = handed->data();
    std::string failures[2];
    auto sorter = [&](int t) {
        std::mt19937_64 rng(seed + uint64_t(t));
        if (t == 0) {
            handed.reset();
            void* p = allocate_sort_buffer(large_list);
            if (p != handed_at)
                failures[t] += "the list freed here was not taken again; ";
            free_sort_buffer(p, large_list);
        }
        for (size_t n : {2000, 50000}) {
            const Rows rows(n, rng);
            for (const Order& order : orders) {
                for (const std::vector<int64_t>& list : lists_to_sort(n, rng)) {
                    if (sort_rows(rows, list, order) != model_sort(rows, list, order))
                        failures[t] += std::string(order.what) + " of " + std::to_string(list.size()) + "; ";
                }
            }
        }
    };
    std::thread first(sorter, 0);
    std::thread second(sorter, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
}

// A pool of threads that each ran one large sort and then wait holds no
// more for sorts than the process's budget, however many of them sorted:
// the lists freed last are kept, those before them go back to the system.
TEST(SortBufferConcurrent, ThreadsThatSortedOnceKeepNoMoreThanTheBudget)
{
    constexpr int threads = 6;
    const size_t list = size_t(12) << 20;
    void* lists[threads] = {};
    std::mutex mutex;
    std::condition_variable changed;
    int allocated = 0;
    int freed = 0;
    bool done = false;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::unique_lock<std::mutex> lock(mutex);
            lists[t] = allocate_sort_buffer(list);
            ++allocated;
            changed.notify_all();
            // Every list is mapped before any goes back, so that no list
            // takes the place another left.
            changed.wait(lock, [&] { return allocated == threads; });
            free_sort_buffer(lists[t], list);
            ++freed;
            changed.notify_all();
            changed.wait(lock, [&] { return done; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return freed == threads; });
        size_t still_mapped = 0;
        for (void* p : lists)
            still_mapped += mapped(p, list) ? list : 0;
        EXPECT_GT(still_mapped, 0u);
        EXPECT_LE(still_mapped, sort_buffers_kept_at_most);
        done = true;
        changed.notify_all();
    }
    for (std::thread& t : pool)
        t.join();
}

} // namespace

} // namespace test_sort_buffer
