// Instructions a merge inserts into a local changeset (the removal of a list
// entry that links to an object the changeset erases) are registered in the
// merge's index on their own; the changeset is scanned again only where an
// insertion changes what the instructions after it select. Both ways must
// merge alike: each case is merged once that way and once scanning every
// edited changeset again, and the changesets must come out byte for byte equal.

#include "sync/merge.hpp"

#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/transform_error.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/brief_instruction_text.hpp"

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;
using test::ChangesetWriter;
using I = Instruction;

namespace test_merge_local_insertions {

namespace {

std::string encoded(const Changeset& c)
{
    util::StringBuffer out;
    encode_changeset(c, out);
    return std::string(out.data(), out.size());
}

Changeset parsed(const std::string& bytes, uint64_t version, uint64_t timestamp, uint64_t file)
{
    Changeset c;
    _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
    parse_changeset(in, c);
    c.version = version;
    c.origin_timestamp = timestamp;
    c.origin_file_ident = file;
    return c;
}

// The encoded local changesets of one history and the received ones of a
// client that saw none of them.
struct Case {
    std::vector<std::string> locals;
    std::vector<std::string> received;
};

struct Outcome {
    std::vector<std::string> locals;
    std::vector<std::string> received;
    std::string error;
    std::string text; // both sides, to read a difference by

    friend bool operator==(const Outcome& a, const Outcome& b)
    {
        return a.locals == b.locals && a.received == b.received && a.error == b.error;
    }
};

Outcome merged(const Case& c, bool rescan)
{
    std::vector<Changeset> locals;
    for (size_t i = 0; i < c.locals.size(); ++i)
        locals.push_back(parsed(c.locals[i], i + 1, 10 + i, 1));
    std::vector<Changeset> received;
    for (const std::string& bytes : c.received)
        received.push_back(parsed(bytes, 0, 15, 2));
    std::vector<Changeset*> pointers;
    for (Changeset& local : locals)
        pointers.push_back(&local);
    Outcome out;
    try {
        Merge merge(pointers.data(), pointers.size(), nullptr);
        if (rescan)
            merge.rescan_edited_changesets();
        for (Changeset& changeset : received)
            merge.merge_changeset(changeset);
    }
    catch (const TransformError& e) {
        out.error = e.what();
    }
    for (const Changeset& local : locals) {
        out.locals.push_back(encoded(local));
        out.text += "local: " + test::brief_changeset_text(local) + "\n";
    }
    for (const Changeset& changeset : received) {
        out.received.push_back(encoded(changeset));
        out.text += "received: " + test::brief_changeset_text(changeset) + "\n";
    }
    return out;
}

// Writes one side's changesets as a client's replication would: a table is
// selected when it changes, a list before each run of its edits, and each
// list's size is followed so that the sizes the edits state hold. Now and
// then it writes what only a hand could: a list edit after an erasure with no
// selection of its list again (an erasure that then gains a removal of
// another list's entry would change the list that edit names), or an erasure
// before any table is selected.
class Writer {
public:
    Writer(std::mt19937& random, bool loose)
        : m_random(random)
        , m_loose(loose)
    {
    }

    std::string changeset(size_t ops, const std::vector<uint64_t>& link_targets)
    {
        ChangesetWriter w;
        m_table.clear();
        if (m_loose && pick(8) == 0)
            w << I::EraseObject{item(pick(6) + 1)};
        for (size_t op = 0; op < ops; ++op) {
            switch (pick(6)) {
                case 0:
                case 1:
                    for (size_t n = pick(3) + 1; n > 0; --n) {
                        select(w, "class_Item");
                        w << I::EraseObject{item(pick(6) + 1)};
                    }
                    if (m_loose && pick(4) == 0 && m_last_list)
                        list_edit(w, *m_last_list, link_targets);
                    break;
                case 2:
                    select(w, "class_Item");
                    w << I::Set{Payload(int64_t(pick(100))), item(pick(6) + 1), w.name("value")};
                    break;
                case 3:
                    select(w, "class_Item");
                    w << I::Set{w.link("class_Item", item(target(link_targets))), item(pick(6) + 1),
                                w.name("link")};
                    break;
                default: {
                    // Owners list items; an item lists other items.
                    const bool of_item = pick(3) == 0;
                    select(w, of_item ? "class_Item" : "class_Owner");
                    const std::pair<uint64_t, const char*> list{pick(2) + 1, of_item     ? "children"
                                                                             : pick(2) == 0 ? "items"
                                                                                            : "pinned"};
                    w << I::SelectField{item(list.first), w.name(list.second), w.name("class_Item")};
                    m_last_list = list;
                    for (size_t n = pick(4) + 1; n > 0; --n)
                        list_edit(w, list, link_targets);
                }
            }
        }
        return encoded(w.changeset);
    }

private:
    std::mt19937& m_random;
    const bool m_loose;
    std::string m_table;
    std::map<std::pair<uint64_t, std::string>, uint32_t> m_sizes;
    std::optional<std::pair<uint64_t, const char*>> m_last_list;

    uint64_t pick(uint64_t n)
    {
        return std::uniform_int_distribution<uint64_t>(0, n - 1)(m_random);
    }
    static ObjectID item(uint64_t n)
    {
        return ObjectID(0, n);
    }
    uint64_t target(const std::vector<uint64_t>& link_targets)
    {
        return link_targets.empty() || pick(4) == 0 ? pick(8) + 1 : link_targets[pick(link_targets.size())];
    }
    void select(ChangesetWriter& w, const char* table)
    {
        if (m_table == table)
            return;
        w << I::SelectTable{w.name(table)};
        m_table = table;
    }
    void list_edit(ChangesetWriter& w, const std::pair<uint64_t, const char*>& list,
                   const std::vector<uint64_t>& link_targets)
    {
        uint32_t& size = m_sizes.try_emplace({list.first, list.second}, 4).first->second;
        const uint64_t kind = size == 0 ? 0 : pick(8);
        if (kind <= 4) {
            const uint32_t ndx = uint32_t(pick(size + 1));
            w << I::ArrayInsert{w.link("class_Item", item(target(link_targets))), ndx, size++};
        }
        else if (kind == 5) {
            w << I::ArrayErase{uint32_t(pick(size)), size, false};
            --size;
        }
        else if (kind == 6) {
            w << I::ArraySet{w.link("class_Item", item(target(link_targets))), uint32_t(pick(size)), size};
        }
        else {
            w << I::ArrayClear{size};
            size = 0;
        }
    }
};

Case random_case(uint32_t seed)
{
    std::mt19937 random(seed);
    const bool loose = seed % 4 == 0;
    Case c;
    Writer local(random, loose);
    const size_t num_locals = 1 + random() % 3;
    for (size_t i = 0; i < num_locals; ++i)
        c.locals.push_back(local.changeset(1 + random() % 6, {}));
    // The received side links mostly to the objects the history erases.
    std::vector<uint64_t> erased;
    for (const std::string& bytes : c.locals) {
        const Changeset changeset = parsed(bytes, 1, 1, 1);
        for (const Instruction& instr : changeset) {
            if (instr.type == Instruction::Type::EraseObject)
                erased.push_back(instr.get_as<I::EraseObject>().object.lo);
        }
    }
    Writer received(random, loose);
    const size_t num_received = 1 + random() % 2;
    for (size_t i = 0; i < num_received; ++i)
        c.received.push_back(received.changeset(1 + random() % 6, erased));
    return c;
}

TEST(MergeLocalInsertions, RandomCasesMergeAsWhenEditedChangesetsAreScannedAgain)
{
    constexpr uint32_t cases = 250;
    size_t errors = 0, nullifying = 0;
    for (uint32_t seed = 1; seed <= cases; ++seed) {
        const Case c = random_case(seed);
        const Outcome fast = merged(c, false);
        const Outcome rescanned = merged(c, true);
        ASSERT_EQ(fast, rescanned) << "seed " << seed << "\nregistering what was inserted:\n"
                                   << fast.text << fast.error << "\nscanning again:\n"
                                   << rescanned.text << rescanned.error;
        errors += !fast.error.empty();
        nullifying += fast.text.find("nullify") != std::string::npos;
    }
    // Most cases merge (one that fails is compared up to its failure), and
    // most remove links to erased objects.
    EXPECT_LT(errors, cases / 10);
    EXPECT_GT(nullifying, cases / 2);
}

// One changeset erasing many objects meets a client's links into them, some
// objects linked from several lists and more than once: each link is removed
// from the received changeset and by the erasing one, which keeps what it
// held.
TEST(MergeLocalInsertions, ManyLinksIntoObjectsOneChangesetErases)
{
    struct Shape {
        const char* name;
        uint64_t erased;
        uint64_t links;
        bool set_between; // the erasing changeset sets a value between its erasures
    };
    const Shape shapes[] = {
        {"each object once", 40, 40, false},
        {"objects linked twice", 20, 40, false},
        {"values set between the erasures", 30, 45, true},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ChangesetWriter erasing;
        erasing << I::SelectTable{erasing.name("class_Item")};
        for (uint64_t n = 1; n <= shape.erased; ++n) {
            erasing << I::EraseObject{ObjectID(0, n)};
            if (shape.set_between && n % 3 == 0)
                erasing << I::Set{Payload(int64_t(n)), ObjectID(0, 100 + n), erasing.name("value")};
        }
        ChangesetWriter links;
        links << I::SelectTable{links.name("class_Owner")};
        const char* const fields[] = {"items", "pinned", "tasks"};
        uint32_t sizes[3] = {};
        for (uint64_t n = 0; n < shape.links; ++n) {
            const size_t list = n % 3;
            links << I::SelectField{ObjectID(0, 7), links.name(fields[list]), links.name("class_Item")}
                  << I::ArrayInsert{links.link("class_Item", ObjectID(0, 1 + n % shape.erased)), sizes[list],
                                    sizes[list]};
            ++sizes[list];
        }
        const Case c{{encoded(erasing.changeset)}, {encoded(links.changeset)}};
        const Outcome fast = merged(c, false);
        ASSERT_EQ(fast, merged(c, true)) << fast.text;
        ASSERT_EQ(fast.error, "");

        const Changeset local = parsed(fast.locals[0], 1, 1, 1);
        const Changeset received = parsed(fast.received[0], 1, 1, 1);
        size_t nullified = 0, erasures = 0, sets = 0;
        for (const Instruction& instr : local) {
            nullified += instr.type == I::Type::ArrayErase && instr.get_as<I::ArrayErase>().implicit_nullify;
            erasures += instr.type == I::Type::EraseObject;
            sets += instr.type == I::Type::Set;
        }
        EXPECT_EQ(nullified, shape.links);
        EXPECT_EQ(erasures, shape.erased);
        EXPECT_EQ(sets, shape.set_between ? shape.erased / 3 : 0);
        for (const Instruction& instr : received)
            EXPECT_NE(instr.type, I::Type::ArrayInsert) << test::brief_changeset_text(received);
    }
}

} // namespace

} // namespace test_merge_local_insertions
