// What one synchronised file records, applied to another, makes the same
// database: seeded random write sequences over every column type, links, link
// lists, lists of values and primary keys, each commit's stored changeset
// parsed and applied to a replica, the two compared table by table.

#include "core/table/descriptor.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/table/link_view.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/instruction_applier.hpp"
#include "sync/object.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/sync_history_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

using namespace ombix;
using namespace ombix::sync;

namespace {

// class_Person (Int key "id"): i Int, ni Int?, b Bool, s String, ns String?,
//   bin Binary, t Timestamp, f Float, d Double, pet -> Dog, dogs -> [Dog],
//   scores: list of Int, tags: list of String?
// class_Dog (Int key "id"): name String, age Int
// class_Tag (String key "name"): n Int
// class_Note (no key): text String, n Int; Person.note -> Note
void make_schema(Group& group)
{
    // Note and Dog come before Person because a link column needs its target table to exist.
    TableRef note = create_table(group, "class_Note");
    note->add_column(type_String, "text");
    note->add_column(type_Int, "n");
    TableRef dog = create_table_with_primary_key(group, "class_Dog", type_Int, "id");
    dog->add_column(type_String, "name");
    dog->add_column(type_Int, "age");
    TableRef tag = create_table_with_primary_key(group, "class_Tag", type_String, "name");
    tag->add_column(type_Int, "n");
    TableRef person = create_table_with_primary_key(group, "class_Person", type_Int, "id");
    person->add_column(type_Int, "i");
    person->add_column(type_Int, "ni", true);
    person->add_column(type_Bool, "b");
    person->add_column(type_String, "s");
    person->add_column(type_String, "ns", true);
    person->add_column(type_Binary, "bin");
    person->add_column(type_Timestamp, "t");
    person->add_column(type_Float, "f");
    person->add_column(type_Double, "d");
    person->add_column_link(type_Link, "pet", *dog, link_Weak);
    person->add_column_link(type_LinkList, "dogs", *dog, link_Weak);
    // Filled in anew for each list column, then given the single value column that set_value later
    // writes as column 0. Tags may hold nulls, scores may not.
    DescriptorRef sub;
    person->add_column(type_Table, "scores", &sub);
    sub->add_column(type_Int, array_value_column_name);
    person->add_column(type_Table, "tags", &sub);
    sub->add_column(type_String, array_value_column_name, true);
    person->add_column_link(type_Link, "note", *note, link_Weak);
}

// Makes random but repeatable changes: all choices come from one generator, so the same seed in
// the same build gives the same writes. Adding or moving a call to pick changes everything drawn
// after it. One writer serves all commits of a run, which keeps person keys from repeating.
class RandomWriter {
public:
    explicit RandomWriter(uint64_t seed)
        : m_random(seed)
    {
    }

    // One write transaction's worth of changes.
    void write(Group& group)
    {
        // Lives for one transaction and is cleared after each object removal, because
        // move_last_over gives the last row the number of the removed one and row numbers learned
        // earlier may no longer hold.
        TableInfoCache cache(group);
        const int changes = pick(1, 12);
        for (int n = 0; n < changes; ++n)
            change(group, cache);
    }

private:
    std::mt19937_64 m_random;
    // Only counts up, so a person's key is not used twice, even after that person is removed.
    int64_t m_next_person = 1;

    // Both ends are included, and low must not exceed high.
    int pick(int low, int high)
    {
        return std::uniform_int_distribution<int>(low, high)(m_random);
    }
    // The table must not be empty: size 0 would ask for a number between 0 and -1. Callers rule
    // that out first.
    size_t row_of(const Table& table)
    {
        return size_t(pick(0, int(table.size()) - 1));
    }
    std::string text()
    {
        // Tag names are drawn from these six as well, so the same names come up again and again.
        static const char* const words[] = {"", "a", "Ada", "dog", "\xc3\xa9t\xc3\xa9", "a longer piece of text"};
        return words[pick(0, 5)];
    }

    void change(Group& group, TableInfoCache& cache)
    {
        TableRef person = group.get_table_by_name("class_Person");
        TableRef dog = group.get_table_by_name("class_Dog");
        TableRef tag = group.get_table_by_name("class_Tag");
        auto col = [&](const char* name) {
            return person->get_column_index(name);
        };
        TableRef note = group.get_table_by_name("class_Note");
        // Of 0 to 16, 0 and 1 add a person, 2 to 4, 15 and 16 handle the other tables and
        // removals, and 5 to 14 reach the switch on one person's columns.
        const int what = pick(0, 16);
        // Adding a person when none is left also guarantees a row for the row_of(*person) calls
        // below.
        if (what <= 1 || person->is_empty()) {
            create_object_with_primary_key(cache, *person, util::Optional<int64_t>(m_next_person++));
            return;
        }
        if (what == 2) {
            // There are only 46 possible keys, -5 to 40, so keys the table already has come up
            // too; the name is written in either case.
            const size_t row = create_object_with_primary_key(cache, *dog, util::Optional<int64_t>(pick(-5, 40)));
            dog->set_string(dog->get_column_index("name"), row, text());
            return;
        }
        if (what == 3) {
            const size_t row = create_object_with_primary_key(cache, *tag, StringData(text()));
            tag->add_int(tag->get_column_index("n"), row, pick(-3, 3));
            return;
        }
        if (what == 4) {
            // The draw comes first and is used up even if there are no dogs. The dog removed may
            // be one that persons still link to.
            if (pick(0, 2) == 0 && !dog->is_empty())
                dog->move_last_over(row_of(*dog));
            else
                person->move_last_over(row_of(*person));
            cache.clear();
            return;
        }
        // When 16 is drawn with no notes, one is created instead, so the code for 16 below has a
        // note to pick.
        if (what == 15 || (what == 16 && note->is_empty())) {
            const size_t row = create_object(cache, *note);
            note->set_string(note->get_column_index("text"), row, text());
            return;
        }
        const size_t row = row_of(*person);
        if (what == 16) {
            const size_t target = row_of(*note);
            switch (pick(0, 3)) {
                case 0:
                    note->move_last_over(target);
                    cache.clear();
                    break;
                case 1:
                    note->add_int(note->get_column_index("n"), target, pick(-3, 3));
                    break;
                default:
                    person->set_link(col("note"), row, target);
            }
            return;
        }
        switch (what) {
            case 5:
                // Setting and then adding puts two kinds of change on one cell in one commit: 10
                // followed by -3 must arrive as 7.
                person->set_int(col("i"), row, pick(-1000, 1000));
                person->add_int(col("i"), row, pick(-3, 3));
                break;
            case 6:
                if (pick(0, 3) == 0)
                    person->set_null(col("ni"), row);
                else
                    person->set_int(col("ni"), row, pick(0, 99));
                person->set_bool(col("b"), row, pick(0, 1) == 1);
                break;
            case 7:
                person->set_string(col("s"), row, text());
                if (pick(0, 3) == 0)
                    person->set_null(col("ns"), row);
                else
                    person->set_string(col("ns"), row, text());
                break;
            case 8: {
                const std::string bytes = text();
                person->set_binary(col("bin"), row, BinaryData(bytes.data(), bytes.size()));
                person->set_timestamp(col("t"), row, Timestamp(pick(-100000, 100000), pick(-999999999, 999999999) / 2));
                break;
            }
            case 9:
                // Dividing by 8 and 64, powers of two, gives values that float and double hold
                // exactly, such as 100 / 8 = 12.5.
                person->set_float(col("f"), row, float(pick(-100, 100)) / 8);
                person->set_double(col("d"), row, double(pick(-100000, 100000)) / 64);
                break;
            case 10:
                if (dog->is_empty() || pick(0, 3) == 0)
                    person->nullify_link(col("pet"), row);
                else
                    person->set_link(col("pet"), row, row_of(*dog));
                break;
            case 11:
            case 12:
                change_link_list(*person->get_linklist(col("dogs"), row), *dog);
                break;
            default:
                // Only 13 and 14 get here: 13 changes the integer scores, 14 the tags.
                change_value_list(*person->get_subtable(col(what == 13 ? "scores" : "tags"), row), what == 13);
        }
    }

    void change_link_list(LinkView& list, const Table& dog)
    {
        const int what = pick(0, 6);
        // An empty list gets an entry whenever there is a dog, since the other operations need one
        // to work on. The position may equal the size, which appends, and a dog may be in the list
        // more than once.
        if (!dog.is_empty() && (what <= 2 || (list.size() == 0))) {
            list.insert(size_t(pick(0, int(list.size()))), row_of(dog));
            return;
        }
        if ((list.size() == 0))
            return;
        const size_t a = size_t(pick(0, int(list.size()) - 1));
        const size_t b = size_t(pick(0, int(list.size()) - 1));
        switch (what) {
            case 3:
                list.remove(a);
                break;
            case 4:
                if (a != b)
                    list.move(a, b);
                break;
            case 5:
                if (a != b)
                    list.swap(a, b);
                break;
            default:
                if (!dog.is_empty())
                    list.set(a, row_of(dog));
        }
    }

    void change_value_list(Table& list, bool ints)
    {
        const int what = pick(0, 4);
        if (what <= 1 || (list.size() == 0)) {
            const size_t at = size_t(pick(0, int(list.size())));
            // The row goes in blank and is then filled, so one insertion makes two changes to
            // replicate.
            list.insert_empty_row(at);
            set_value(list, at, ints);
            return;
        }
        const size_t at = row_of(list);
        if (what == 2)
            list.remove(at);
        else if (what == 3)
            set_value(list, at, ints);
        else
            list.clear();
    }

    void set_value(Table& list, size_t at, bool ints)
    {
        if (ints)
            list.set_int(0, at, pick(-50, 50));
        else if (pick(0, 3) == 0)
            list.set_null(0, at);
        else
            list.set_string(0, at, text());
    }
};

// Commits `writes` on `origin` and applies what its history stored for that
// commit to `replica`, as received changes are applied: unrecorded.
void commit_and_replicate(test::SyncFile& origin, test::SyncFile& replica, const std::function<void(Group&)>& writes)
{
    writes(origin.sg().begin_write());
    // The version returned here is what finds this commit's changeset again. The history is
    // brought up to it inside a read transaction, and the bytes are kept in a string of their own,
    // so they outlast end_read().
    const uint64_t version = origin.sg().commit();
    origin.sg().begin_read();
    origin.history().update_from_parent(version);
    const std::string bytes = test::stored_changeset(origin.history(), version);
    origin.sg().end_read();

    Changeset changeset;
    // The size passed is one above the length, so it stays positive for an empty changeset.
    test::BlockInputStream in(bytes, bytes.size() + 1);
    // Parsing comes before begin_write(), so a changeset that cannot be parsed throws with no
    // write transaction open on the replica.
    parse_changeset(in, changeset);
    Group& group = replica.sg().begin_write();
    // On only for the apply step and off again on both ways out, before commit or rollback, so the
    // setting does not carry over into a later transaction. A failure is rolled back and passed on
    // to the test.
    replica.history().set_short_circuit(true);
    try {
        InstructionApplier(group).apply(changeset);
    }
    catch (...) {
        replica.history().set_short_circuit(false);
        replica.sg().rollback();
        throw;
    }
    replica.history().set_short_circuit(false);
    replica.sg().commit();
}

// The read transaction is closed once the text is built, because the next commit on the same file
// opens its own.
std::string dump(test::SyncFile& file)
{
    const std::string text = test::dump_group(file.sg().begin_read());
    file.sg().end_read();
    return text;
}

} // namespace

TEST(ReplicationRoundTrip, RandomWritesApplyToAnEqualDatabase)
{
    // Durability is not what this compares.
    disable_sync_to_disk();
    const uint64_t seed = test::test_seed();
    for (uint64_t run = 0; run < 8; ++run) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(run));
        test::SyncFile origin;
        test::SyncFile replica;
        // Neighbouring seeds do not share a generator state: seed 5 uses 5000 to 5007, and seed 6
        // starts at 6000.
        RandomWriter writer(seed * 1000 + run);
        // The server's identifier gives objects without key identities of
        // this file's own.
        origin.history().set_client_file_ident({seed % 1000 + 1, 0});
        // The replica gets its tables from this first changeset, so schema changes are tested
        // along the same path as data.
        commit_and_replicate(origin, replica, make_schema);
        for (int commit = 0; commit < 25; ++commit) {
            commit_and_replicate(origin, replica, [&](Group& group) {
                writer.write(group);
            });
            const std::string expected = dump(origin);
            // Stops at the first difference, since later commits would build on files that already
            // differ.
            ASSERT_EQ(dump(replica), expected) << "after commit " << commit;
        }
    }
}
