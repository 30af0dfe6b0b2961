/*
 * Drives ObjectIdHistoryState the way a history root would, through a ref held in slot 0 of a
 * parent array, and checks both what its calls return and the integers it leaves in its nodes. The
 * fixture creates the state, attaches it and frees the whole tree afterwards. Each test builds its
 * own fixture, so no numbers or collisions carry over between tests.
 */
#include "noinst/object_id_history_state.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

// A state under a one-slot parent, as the history root holds it.
class StateFixture {
public:
    StateFixture()
        : m_parent(Allocator::default_instance())
        , state(Allocator::default_instance())
    {
        // The parent must hold refs, because slot 0 carries the state's top ref, and it must be
        // filled before attach reads it.
        m_parent.create(Array::NodeType::has_refs);
        m_parent.insert(0, int64_t(ObjectIdHistoryState::create(Allocator::default_instance())));
        state.attach(m_parent, 0);
    }
    ~StateFixture() { m_parent.destroy_tree(); }

    // Element `element` of the state's top node, as plain values.
    std::vector<int64_t> element(size_t element) const
    {
        // Starts from the parent's slot on each call rather than from a kept ref, so it reads
        // whichever top node the slot names now.
        Array top(Allocator::default_instance());
        top.init_from_ref(NodeRef(m_parent.get(0)));
        Array child(Allocator::default_instance());
        child.init_from_ref(NodeRef(top.get(element)));
        std::vector<int64_t> values;
        for (size_t i = 0; i < child.size(); ++i)
            values.push_back(child.get(i));
        return values;
    }

private:
    // Declared before state, so it is constructed first and destroyed last; state is attached to
    // it.
    Array m_parent;

public:
    ObjectIdHistoryState state;
};

} // namespace

TEST(ObjectIdHistoryState, SequenceNumbersArePerTable)
{
    StateFixture f;
    EXPECT_EQ(f.state.allocate_sequence_number(5), 0u);
    // The stored value is the next number to hand out. Asking for table 5 first fills tables 0 to
    // 4 with zeros.
    EXPECT_EQ(f.element(0), (std::vector<int64_t>{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(f.state.allocate_sequence_number(5), 1u);
    EXPECT_EQ(f.state.allocate_sequence_number(1), 0u);
    EXPECT_EQ(f.element(0), (std::vector<int64_t>{0, 1, 0, 0, 0, 2}));
}

TEST(ObjectIdHistoryState, CollisionRegistryKeepsEachIdentityOnceInOrder)
{
    StateFixture f;
    const uint64_t top_bit = uint64_t(1) << 63;
    // Halves with the top bit set sort after the others (unsigned order).
    const ObjectID ids[] = {ObjectID(top_bit, 1), ObjectID(2, 9), ObjectID(2, 3), ObjectID(0, top_bit)};
    for (size_t i = 0; i < 4; ++i)
        f.state.register_collision(1, ids[i], int64_t(10 + i));
    // Registering an identity again keeps the first value, so ids[1] still gives 11 below, not 99.
    f.state.register_collision(1, ids[1], 99); // already there: unchanged

    EXPECT_EQ(f.state.find_collision(1, ids[1]), util::Optional<int64_t>(11));
    EXPECT_EQ(f.state.find_collision(1, ids[3]), util::Optional<int64_t>(13));
    // The right hi with an unregistered lo, another table, a table beyond the state.
    EXPECT_FALSE(f.state.find_collision(1, ObjectID(2, 4)));
    EXPECT_FALSE(f.state.find_collision(0, ids[1]));
    EXPECT_FALSE(f.state.find_collision(7, ids[1]));

    f.state.unregister_collision(1, ids[2]);
    f.state.unregister_collision(1, ObjectID(5, 5)); // not there: nothing
    EXPECT_FALSE(f.state.find_collision(1, ids[2]));
    for (size_t i : {0, 1, 3})
        EXPECT_EQ(f.state.find_collision(1, ids[i]), util::Optional<int64_t>(int64_t(10 + i))) << i;
}

TEST(ObjectIdHistoryState, ErasingATableMovesLaterTablesDown)
{
    StateFixture f;
    for (size_t t = 0; t < 5; ++t) {
        // Table t hands out t + 1 numbers, so the counters are 1, 2, 3, 4, 5 and show which entry
        // was erased.
        for (size_t n = 0; n <= t; ++n)
            f.state.allocate_sequence_number(t);
        f.state.register_collision(t, ObjectID(t, t), int64_t(100 + t));
    }
    f.state.erase_table_state(2);
    EXPECT_EQ(f.element(0), (std::vector<int64_t>{1, 2, 4, 5}));
    // Former table 3 now answers as table 2, with its value 103 unchanged.
    EXPECT_EQ(f.state.find_collision(2, ObjectID(3, 3)), util::Optional<int64_t>(103));
    EXPECT_EQ(f.state.find_collision(3, ObjectID(4, 4)), util::Optional<int64_t>(104));
    EXPECT_FALSE(f.state.find_collision(2, ObjectID(2, 2)));
    EXPECT_FALSE(f.state.find_collision(4, ObjectID(4, 4)));
    // A table beyond both nodes: nothing to erase.
    f.state.erase_table_state(9);
    EXPECT_EQ(f.element(0).size(), 4u);
}
