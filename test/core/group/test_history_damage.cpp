// Damaged copies of a file whose record of changes lies in pieces: each is
// opened, read, its record read as an upload reads it, and committed (which
// drops the record), in a forked child. Every one ends in InvalidDatabase or
// completes; none ends the process (a stack overflow from freeing a tree that
// leads back into itself, std::terminate from a read that may not throw).

#include "test/support/fork_test_util.hpp"
#include "test/support/history_damage_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::test_history_damage;

namespace test_history_damage_cases {

namespace {

// A child's exit codes; a sanitizer's report exits with 1, a signal gives 128 and more.
constexpr int completed = 10;
constexpr int invalid_database = 11;

// The image with element `ndx` of the node at `ref` set to `value`, or an
// empty one when the value does not fit the node's width.
std::string with_element(std::string image, size_t ref, size_t ndx, uint64_t value)
{
    const size_t width = NodeHeader::get_width(node(image, ref));
    if (width < 8 || (width < 64 && value >= (uint64_t(1) << (width - 1))))
        return std::string();
    std::memcpy(&image[ref + NodeHeader::header_size + ndx * (width / 8)], &value, width / 8);
    return image;
}

std::string flipped(std::string image, size_t pos)
{
    image[pos] = char(~image[pos]);
    return image;
}

class HistoryDamageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_hist_damage_");
        m_path = m_dir + "/db.ombix";
    }
    void TearDown() override
    {
        util::remove_dir_recursive(m_dir);
    }

    // exercise_record on `image`, in a child.
    int run(const std::string& image, bool clear)
    {
        write_image(m_path, image.data(), image.size());
        const pid_t child = test::fork_child([&] {
            return exercise_record(m_path, clear) == Outcome::completed ? completed : invalid_database;
        });
        return test::wait_child(child);
    }

    std::string m_dir, m_path;
};

} // unnamed namespace

// A piece's ref in the list of pieces made to name the list itself, the
// history's root, or a place past the end of the file: the commit that drops
// the record is refused (and the read of a piece past the end). Then every
// byte of the list, and the header of every piece, flipped in turn.
TEST_F(HistoryDamageTest, DamagedListOfPiecesEndsInAnError)
{
    const RecordImage r = make_record_image(m_path, 12000);
    ASSERT_EQ(r.piece_lists.size(), 1u);
    const size_t list = r.piece_lists[0];
    const std::vector<size_t> pieces = children(r.image, list);
    ASSERT_GE(pieces.size(), 3u);
    ASSERT_EQ(run(r.image, false), completed);

    struct Case {
        const char* what;
        uint64_t ref;
    };
    for (const Case& c : {Case{"the list itself", list}, Case{"the history's root", r.history_root},
                          Case{"past the end of the file", (r.image.size() + 4096) & ~size_t(7)}}) {
        SCOPED_TRACE(c.what);
        const std::string damaged = with_element(r.image, list, 1, c.ref);
        ASSERT_FALSE(damaged.empty());
        EXPECT_EQ(run(damaged, false), invalid_database);
    }
    const size_t list_end = list + NodeHeader::get_byte_size(node(r.image, list));
    for (size_t pos = list; pos < list_end; ++pos) {
        const int outcome = run(flipped(r.image, pos), false);
        EXPECT_TRUE(outcome == completed || outcome == invalid_database) << "byte " << pos - list << ": " << outcome;
    }
    for (size_t piece : pieces) {
        for (size_t pos = piece; pos < piece + NodeHeader::header_size; ++pos) {
            const int outcome = run(flipped(r.image, pos), false);
            EXPECT_TRUE(outcome == completed || outcome == invalid_database)
                << "piece at " << piece << ", byte " << pos - piece << ": " << outcome;
        }
    }
}

// A child ref of an inner node of the rows' B+trees made to name the node
// itself, or its first child a second time: clearing the rows and committing
// is refused.
TEST_F(HistoryDamageTest, InnerNodeLeadingBackIntoItsTreeEndsInAnError)
{
    const RecordImage r = make_record_image(m_path, 12000);
    ASSERT_FALSE(r.items_inner_nodes.empty());
    ASSERT_EQ(run(r.image, true), completed);
    for (size_t inner : r.items_inner_nodes) {
        // Element 0 of an inner node holds its offsets; its children follow.
        const uint64_t first_child = uint64_t(Array::get_from_header(node(r.image, inner), 1));
        for (uint64_t target : {uint64_t(inner), first_child}) {
            SCOPED_TRACE("inner node at " + std::to_string(inner) + " leading to " + std::to_string(target));
            const std::string damaged = with_element(r.image, inner, 2, target);
            if (damaged.empty())
                continue;
            EXPECT_EQ(run(damaged, true), invalid_database);
        }
    }
}

} // namespace test_history_damage_cases
