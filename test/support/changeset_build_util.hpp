/*
 * Builds a batch of changesets through chained calls, each writing call appending one instruction
 * to the newest changeset. Object and field instructions carry no table, so table() has to come
 * before them, and select_list() before the array calls; the builder does not check this order.
 * Names are interned in the changeset that receives the instruction. Once the code under test has
 * worked on changesets(), left() tells which slots still hold something.
 */
#ifndef OMBIX_TEST_CHANGESET_BUILD_UTIL_HPP
#define OMBIX_TEST_CHANGESET_BUILD_UTIL_HPP

// Writes changesets by hand for index and compaction tests: one slot per
// instruction, as after parsing, objects named by their `lo` in table-local
// terms, and a short text form of which slots are left.

#include "sync/changeset.hpp"

#include <cstdint>
#include <vector>
#include <string>

namespace ombix::test {

class ChangesetBuilder {
public:
    /// Starts the next changeset of the batch.
    ChangesetBuilder& next(uint64_t origin_timestamp = 0)
    {
        // Growing the vector can move its elements, so references obtained earlier from back() or
        // changesets() must not be used after this.
        sync::Changeset& c = m_changesets.emplace_back();
        // The size already counts the new changeset, so versions run 1, 2, 3 in order of creation.
        c.version = m_changesets.size();
        c.origin_timestamp = origin_timestamp;
        return *this;
    }

    ChangesetBuilder& table(const char* name)
    {
        return push(sync::Instruction::SelectTable{intern(name)});
    }
    ChangesetBuilder& add_table(const char* name)
    {
        sync::Instruction::AddTable add;
        add.table = intern(name);
        return push(add);
    }
    ChangesetBuilder& add_column(const char* field, DataType type = type_Int, const char* target = nullptr)
    {
        sync::Instruction::AddColumn add;
        add.field = intern(field);
        add.type = type;
        if (target)
            add.link_target_table = intern(target);
        return push(add);
    }
    ChangesetBuilder& erase_column(const char* field)
    {
        return push(sync::Instruction::EraseColumn{intern(field)});
    }
    ChangesetBuilder& create(uint64_t object, bool primary_key = false)
    {
        sync::Instruction::CreateObject create;
        create.object = ObjectID(0, object);
        // The object's number doubles as its key: create(5, true) makes ObjectID(0, 5) with the
        // integer key 5.
        if (primary_key) {
            create.has_primary_key = true;
            create.payload = sync::Payload(int64_t(object));
        }
        return push(create);
    }
    ChangesetBuilder& erase(uint64_t object)
    {
        return push(sync::Instruction::EraseObject{ObjectID(0, object)});
    }
    ChangesetBuilder& set(uint64_t object, const char* field, int64_t value)
    {
        return push(sync::Instruction::Set{sync::Payload(value), ObjectID(0, object), intern(field)});
    }
    ChangesetBuilder& set_link(uint64_t object, const char* field, const char* target_table, uint64_t target)
    {
        const sync::Payload link(sync::Payload::Link{ObjectID(0, target), intern(target_table)});
        return push(sync::Instruction::Set{link, ObjectID(0, object), intern(field)});
    }
    ChangesetBuilder& add_integer(uint64_t object, const char* field, int64_t value)
    {
        return push(sync::Instruction::AddInteger{ObjectID(0, object), intern(field), value});
    }
    ChangesetBuilder& insert_substring(uint64_t object, const char* field)
    {
        // Inserts an empty range at position 0, so the instruction names an object and field but
        // brings no text.
        return push(sync::Instruction::InsertSubstring{ObjectID(0, object), intern(field), {}, 0});
    }
    ChangesetBuilder& clear_table()
    {
        return push(sync::Instruction::ClearTable{});
    }
    /// Selects a list; `target` names the link target table of a link list.
    ChangesetBuilder& select_list(uint64_t object, const char* field, const char* target = "")
    {
        return push(sync::Instruction::SelectField{ObjectID(0, object), intern(field), intern(target)});
    }
    ChangesetBuilder& array_set(uint32_t ndx, int64_t value)
    {
        // The prior size is the smallest one that makes the index valid: setting index 2 implies a
        // list of 3. It is not tracked from earlier calls.
        return push(sync::Instruction::ArraySet{sync::Payload(value), ndx, ndx + 1});
    }
    ChangesetBuilder& array_insert_link(uint32_t ndx, const char* target_table, uint64_t target)
    {
        const sync::Payload link(sync::Payload::Link{ObjectID(0, target), intern(target_table)});
        // Index and prior size are equal, which makes this an append: index 2 goes into a list of
        // 2. To fill a list, pass 0, 1, 2 in turn.
        return push(sync::Instruction::ArrayInsert{link, ndx, ndx});
    }
    ChangesetBuilder& array_clear()
    {
        return push(sync::Instruction::ArrayClear{1});
    }

    std::vector<sync::Changeset>& changesets()
    {
        return m_changesets;
    }
    // Needs at least one changeset; unlike the writing calls, it does not start one.
    sync::Changeset& back()
    {
        return m_changesets.back();
    }

    /// The slots still holding an instruction, changesets apart by " | ":
    /// "0 2 | 1".
    std::string left() const
    {
        std::string out;
        for (const sync::Changeset& c : m_changesets) {
            // Comparing addresses finds the first changeset, the only one without a bar in front.
            // Later ones get theirs even when no slot is left in them, so the position between
            // bars still identifies the changeset.
            if (&c != &m_changesets.front())
                out += " |";
            for (size_t i = 0; i < c.slots().size(); ++i) {
                // Prints the slot's own index, so the numbers of the remaining instructions do not
                // shift when others are erased.
                if (c.slots()[i].size() != 0)
                    out += " " + std::to_string(i);
            }
        }
        // Drops the leading space: slots 0 and 2, then slot 1, collect as " 0 2 | 1" and return as
        // "0 2 | 1". If the first changeset is emptied, the result is "| 1".
        return out.empty() ? out : out.substr(out[0] == ' ' ? 1 : 0);
    }

private:
    // One array, as compaction takes it; filled before anything points into it.
    std::vector<sync::Changeset> m_changesets;

    sync::InternString intern(const char* name)
    {
        // Arguments are evaluated before push() runs, so a first call that takes a name arrives
        // here first and must open the changeset itself. The id then belongs to the same changeset
        // push() appends to.
        if (m_changesets.empty())
            next();
        return m_changesets.back().intern_string(name);
    }
    ChangesetBuilder& push(const sync::Instruction& instr)
    {
        // Still needed for instructions without names, such as erase() or clear_table(), when they
        // come first.
        if (m_changesets.empty())
            next();
        m_changesets.back().push_back(instr);
        return *this;
    }
};

} // namespace ombix::test

#endif
