// Compaction must never change what applying a batch does: random batches are
// applied to a small model of tables, objects, fields and lists, before and
// after compaction, from the same starting objects.

#include "sync/changeset_compaction.hpp"

#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ombix {
namespace {

using sync::Instruction;
using sync::Payload;

// A field or list element, either a number or a link. A default value is the number 0 and also
// serves as null, so a nullified link compares equal to a plain 0.
struct Value {
    bool is_link = false;
    int64_t number = 0;
    std::string table;
    ObjectID target;

    friend bool operator==(const Value& a, const Value& b)
    {
        return a.is_link == b.is_link && a.number == b.number && a.table == b.table && a.target == b.target;
    }
};

struct Object {
    // Keyed by the text of the names, since intern ids may differ from one changeset to the next.
    std::map<std::string, Value> fields;
    std::map<std::string, std::vector<Value>> lists;

    friend bool operator==(const Object& a, const Object& b)
    {
        return a.fields == b.fields && a.lists == b.lists;
    }
};

using Key = std::pair<std::string, ObjectID>;

// What applying instructions does, reduced to what compaction can affect. An
// instruction the state does not allow (a write to a missing object, a link to
// one, a list index out of range) throws.
class Model {
public:
    // Sorted by table name first, so the objects of one table lie next to each other; clearing a
    // table depends on that.
    std::map<Key, Object> objects;

    // Has to run before each changeset, because a table or list selection does not carry over. The
    // stored container is left as it is and is out of reach while the flag is false.
    void start_changeset()
    {
        m_table.clear();
        m_has_container = false;
    }

    // Needs the changeset as well as the instruction, since names are stored as ids into that
    // changeset's string table.
    void apply(const sync::Changeset& c, const Instruction& instr)
    {
        switch (instr.type) {
            case Instruction::Type::SelectTable:
                m_table = name(c, instr.get_as<Instruction::SelectTable>().table);
                break;
            case Instruction::Type::CreateObject:
                // Creating an object that exists keeps it.
                objects.try_emplace({m_table, instr.get_as<Instruction::CreateObject>().object});
                break;
            case Instruction::Type::EraseObject:
                erase(existing({m_table, instr.get_as<Instruction::EraseObject>().object}));
                break;
            case Instruction::Type::Set: {
                const auto& set = instr.get_as<Instruction::Set>();
                // The empty list target makes value take the target table from the link itself.
                existing({m_table, set.object})->second.fields[name(c, set.field)] = value(c, set.payload, {});
                break;
            }
            case Instruction::Type::AddInteger: {
                const auto& add = instr.get_as<Instruction::AddInteger>();
                // A field that is not there yet starts at 0, so the first addition creates it.
                // BatchMaker adds only to "a" and stores links only in "l", so a link is not added
                // to.
                existing({m_table, add.object})->second.fields[name(c, add.field)].number += add.value;
                break;
            }
            case Instruction::Type::ClearTable:
                // Starts at the default id, which has to sort before the other ids of the table,
                // and stops at the first object of another table. Going through erase also cleans
                // up the links other objects hold.
                for (auto it = objects.lower_bound({m_table, ObjectID()});
                     it != objects.end() && it->first.first == m_table;)
                    it = erase(it);
                break;
            case Instruction::Type::SelectField: {
                const auto& select = instr.get_as<Instruction::SelectField>();
                // Keeps the key and not a reference, because the object may be erased before the
                // next list edit. Whether it exists is checked only when the list is used.
                m_container = {m_table, select.object};
                m_field = name(c, select.field);
                m_link_target = name(c, select.link_target_table);
                m_has_container = true;
                break;
            }
            case Instruction::Type::ArrayInsert: {
                const auto& insert = instr.get_as<Instruction::ArrayInsert>();
                std::vector<Value>& list = container();
                // The recorded size must match the current one. If compaction dropped one edit of
                // a list but kept a later one, the sizes would disagree and the model would throw.
                check(insert.prior_size == list.size() && insert.ndx <= list.size());
                list.insert(list.begin() + insert.ndx, value(c, insert.payload, m_link_target));
                break;
            }
            case Instruction::Type::ArraySet: {
                const auto& set = instr.get_as<Instruction::ArraySet>();
                std::vector<Value>& list = container();
                // Unlike an insertion, which may append at the end, a set needs an element that is
                // already there.
                check(set.prior_size == list.size() && set.ndx < list.size());
                list[set.ndx] = value(c, set.payload, m_link_target);
                break;
            }
            case Instruction::Type::ArrayErase: {
                const auto& erase = instr.get_as<Instruction::ArrayErase>();
                std::vector<Value>& list = container();
                check(erase.prior_size == list.size() && erase.ndx < list.size());
                list.erase(list.begin() + erase.ndx);
                break;
            }
            case Instruction::Type::ArrayClear:
                container().clear();
                break;
            default:
                throw std::logic_error("instruction outside the model");
        }
    }

private:
    std::string m_table;
    bool m_has_container = false;
    Key m_container;
    std::string m_field;
    std::string m_link_target;

    static void check(bool allowed)
    {
        if (!allowed)
            throw std::logic_error("instruction the state does not allow");
    }
    static std::string name(const sync::Changeset& c, sync::InternString id)
    {
        return std::string(c.get_string(c.get_intern_string(id)));
    }
    // Turns access to a missing object into an exception, which is how a creation that compaction
    // wrongly removed comes to light.
    std::map<Key, Object>::iterator existing(const Key& key)
    {
        const auto it = objects.find(key);
        check(it != objects.end());
        return it;
    }
    std::vector<Value>& container()
    {
        check(m_has_container);
        // Looks the object up each time and adds an empty list on first use. In the comparison of
        // objects, an empty list entry is not the same as no entry.
        return existing(m_container)->second.lists[m_field];
    }
    // A link names its target table itself; a list's elements link into the list's.
    Value value(const sync::Changeset& c, const Payload& payload, const std::string& list_target)
    {
        Value v;
        if (payload.type == Payload::Type::Int) {
            v.number = payload.int_value;
            return v;
        }
        check(payload.type == Payload::Type::Link);
        v.is_link = true;
        v.table = list_target.empty() ? name(c, payload.link_value.target_table) : list_target;
        v.target = payload.link_value.target;
        // The target must exist at the moment the link is applied, even if it is erased later in
        // the batch. This is the rule that forces compaction to keep the creation of a linked
        // object.
        check(objects.count({v.table, v.target}) != 0);
        return v;
    }
    // Links to an erased object become null, and list elements linking to it go.
    std::map<Key, Object>::iterator erase(std::map<Key, Object>::iterator it)
    {
        // Copied, because erasing the entry destroys the key that the iterator refers to.
        const Key key = it->first;
        // The object goes first, so its links to itself need no care. The loops below change only
        // fields and lists, not the map's entries, so the returned iterator stays valid for the
        // caller.
        it = objects.erase(it);
        auto links_to_key = [&](const Value& v) { return v.is_link && v.table == key.first && v.target == key.second; };
        for (auto& [_, object] : objects) {
            for (auto& [field, v] : object.fields) {
                if (links_to_key(v))
                    v = Value();
            }
            for (auto& [field, list] : object.lists)
                list.erase(std::remove_if(list.begin(), list.end(), links_to_key), list.end());
        }
        return it;
    }
};

// Makes batches of instructions the model allows, tracking the model as it goes.
class BatchMaker {
public:
    // Takes its own copy of the starting state, so tracking a batch leaves the caller's model
    // untouched.
    BatchMaker(uint64_t seed, const Model& start)
        : m_rng(seed)
        , m_model(start)
    {
    }

    std::vector<sync::Changeset> make()
    {
        std::vector<sync::Changeset> batch(1 + m_rng() % 4);
        for (sync::Changeset& c : batch) {
            // Stamps from 1 to 3 in up to four changesets make equal, rising and falling
            // timestamps all common. The model itself ignores them.
            c.origin_timestamp = 1 + m_rng() % 3;
            m_model.start_changeset();
            // Cleared together with the model's own selection, so the first step of each changeset
            // selects a table.
            m_table.clear();
            // Counts steps, not instructions: one step may add none, or a selection followed by
            // several edits.
            const size_t count = m_rng() % 30;
            for (size_t i = 0; i < count; ++i)
                step(c);
        }
        return batch;
    }

private:
    std::mt19937_64 m_rng;
    Model m_model;
    std::string m_table;
    // Far above the ids 0 to 2 of the starting objects, so a new object does not clash with them.
    static constexpr uint64_t first_new_id = 1000;
    uint64_t m_next_id = first_new_id;

    // The only way instructions enter a batch: each is applied to the tracking model at once, so
    // the next choice sees its effect, and one the model refuses throws here while the batch is
    // being made. Its strings must already be interned in the changeset, since applying it looks
    // them up.
    void push(sync::Changeset& c, const Instruction& instr)
    {
        c.push_back(instr);
        m_model.apply(c, instr);
    }

    std::vector<ObjectID> objects_of(const std::string& table)
    {
        std::vector<ObjectID> ids;
        for (const auto& [key, _] : m_model.objects) {
            if (key.first == table)
                ids.push_back(key.second);
        }
        return ids;
    }

    void step(sync::Changeset& c)
    {
        if (m_table.empty() || m_rng() % 6 == 0) {
            m_table = m_rng() % 2 ? "T" : "U";
            push(c, Instruction::SelectTable{c.intern_string(m_table)});
        }
        const std::vector<ObjectID> here = objects_of(m_table);
        // Out of 20: 4 create, 2 erase, 5 set a number, 2 add, 2 set a link, 4 edit a list, and
        // the last clears the table one time in three.
        const unsigned op = unsigned(m_rng() % 20);
        // An empty table leaves nothing to write to, so the step creates an object whatever was
        // drawn.
        if (op < 4 || here.empty()) {
            Instruction::CreateObject create;
            if (m_rng() % 3 == 0) {
                // Keys from a small pool: objects with a key come back after erasure.
                const int64_t key = int64_t(m_rng() % 4);
                create.has_primary_key = true;
                create.payload = Payload(key);
                // The id follows from the key, so the same key gives the same object again. The
                // leading 1 keeps these apart from objects without a key, which have 0 there.
                create.object = ObjectID(1, uint64_t(key));
            }
            else if (m_next_id > first_new_id && m_rng() % 4 == 0) {
                // Created again, as a repeated changeset would. Only ids the
                // batch made: a creation without key always makes a new id.
                create.object = ObjectID(0, first_new_id + m_rng() % (m_next_id - first_new_id));
            }
            else {
                create.object = ObjectID(0, m_next_id++);
            }
            push(c, create);
            return;
        }
        const ObjectID object = here[m_rng() % here.size()];
        if (op < 6) {
            push(c, Instruction::EraseObject{object});
        }
        else if (op < 11) {
            // Two field names keep repeated sets of one field frequent, which gives compaction
            // overwritten values to remove.
            push(c, Instruction::Set{Payload(int64_t(m_rng() % 100)), object,
                                     c.intern_string(m_rng() % 2 ? "a" : "b")});
        }
        else if (op < 13) {
            // Aims at a field that is also set, so that additions land between two sets, where the
            // earlier set must stay.
            push(c, Instruction::AddInteger{object, c.intern_string("a"), 1});
        }
        else if (op < 15) {
            // Either table may be the target, and the object may even link to itself.
            const std::string target = m_rng() % 2 ? "T" : "U";
            const std::vector<ObjectID> targets = objects_of(target);
            if (targets.empty())
                return;
            const Payload link(Payload::Link{targets[m_rng() % targets.size()], c.intern_string(target)});
            push(c, Instruction::Set{link, object, c.intern_string("l")});
        }
        else if (op < 19) {
            list_edits(c, object);
        }
        else if (m_rng() % 3 == 0) {
            push(c, Instruction::ClearTable{});
        }
    }

    // A selection of one of the object's lists, then a few edits of it.
    void list_edits(sync::Changeset& c, ObjectID object)
    {
        // The list name settles the kind of its elements, so "links" holds only links into U and
        // "numbers" only numbers.
        const bool links = m_rng() % 2;
        push(c, Instruction::SelectField{object, c.intern_string(links ? "links" : "numbers"),
                                         c.intern_string(links ? "U" : "")});
        for (size_t n = 1 + m_rng() % 3; n > 0; --n) {
            // Read again for each edit, since the one before may have changed the size. The lookup
            // may add an empty list, which is harmless because this model is not compared with
            // another.
            const uint32_t size = uint32_t(m_model.objects.at({m_table, object}).lists[links ? "links" : "numbers"].size());
            Payload payload(int64_t(m_rng() % 100));
            if (links) {
                const std::vector<ObjectID> targets = objects_of("U");
                // U may have been cleared; the selection then stays in the batch with no further
                // edits.
                if (targets.empty())
                    return;
                payload = Payload(Payload::Link{targets[m_rng() % targets.size()], c.intern_string("U")});
            }
            // An empty list can only be inserted into, as the other cases take a remainder by its
            // size.
            switch (size == 0 ? 0 : m_rng() % 4) {
                case 0:
                    // The index may equal the size, which appends.
                    push(c, Instruction::ArrayInsert{payload, uint32_t(m_rng() % (size + 1)), size});
                    break;
                case 1:
                    push(c, Instruction::ArraySet{payload, uint32_t(m_rng() % size), size});
                    break;
                case 2:
                    push(c, Instruction::ArrayErase{uint32_t(m_rng() % size), size, false});
                    break;
                default:
                    push(c, Instruction::ArrayClear{size});
                    break;
            }
        }
    }
};

// Applies the changesets in order to a copy of the start, so the original and the compacted batch
// begin from equal objects. An instruction that is not allowed throws out of here.
Model apply_batch(const Model& start, const std::vector<sync::Changeset>& batch)
{
    Model model = start;
    for (const sync::Changeset& c : batch) {
        model.start_changeset();
        for (const Instruction& instr : c)
            model.apply(c, instr);
    }
    return model;
}

// Counts by iterating, which passes over erased slots, so the difference before and after
// compaction is the number of instructions removed.
size_t count_instructions(const std::vector<sync::Changeset>& batch)
{
    size_t n = 0;
    for (const sync::Changeset& c : batch)
        n += size_t(std::distance(c.begin(), c.end()));
    return n;
}

TEST(ChangesetCompaction, RandomBatchesApplyAlike)
{
    const uint64_t seed = test::test_seed();
    Model start;
    for (uint64_t i = 0; i < 3; ++i) {
        // Indexing the map is enough to add an object without fields.
        start.objects[{"T", ObjectID(0, i)}];
        start.objects[{"U", ObjectID(0, i)}];
    }
    size_t removed = 0;
    for (uint64_t round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round has its own seed, the base plus the round number, so a failing round can be
        // repeated from the two.
        std::vector<sync::Changeset> batch = BatchMaker(seed + round, start).make();
        // Must be worked out before compaction, which changes the batch in place.
        const Model expected = apply_batch(start, batch);
        const size_t before = count_instructions(batch);
        sync::compact_changesets(batch.data(), batch.size());
        removed += before - count_instructions(batch);
        Model compacted;
        // A throw means that compaction took away something a remaining instruction needs, such as
        // the creation of a link's target.
        ASSERT_NO_THROW(compacted = apply_batch(start, batch));
        // Compares only the objects; the table or list last selected may differ.
        ASSERT_TRUE(compacted.objects == expected.objects);
    }
    // The batches must give compaction something to do, or this shows nothing.
    EXPECT_GT(removed, 400u);
}

} // namespace
} // namespace ombix
