// Two client files edit one schema concurrently; each transforms the other's
// changesets against its own and applies them. Every round must leave both
// files equal, compared table by table with rows in identity order.

#include "core/group/group.hpp"
#include "core/table/link_view.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/instruction_applier.hpp"
#include "sync/object.hpp"
#include "sync/transform.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/group_test_util.hpp"
#include "test/support/brief_instruction_text.hpp"
#include "test/support/test_seed.hpp"
#include "test/support/transform_test_util.hpp"

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;
using I = Instruction;

namespace {

// Rows by identity, links by their target's identity.
std::string canonical_dump(Group& group)
{
    TableInfoCache cache(group);
    std::ostringstream out;
    for (const char* name : {"class_A", "class_B", "class_C"}) {
        TableRef table = group.get_table_by_name(name);
        std::vector<std::string> rows;
        for (size_t row = 0; row < table->size(); ++row) {
            std::ostringstream line;
            // The identity opens the line, so sorting the lines orders rows by it. Row numbers
            // never appear in the dump, as two files that created and erased objects in different
            // orders may hold the same object at different rows.
            line << object_id_for_row(cache, *table, row);
            for (size_t col = 0; col < table->get_column_count(); ++col) {
                const DataType type = table->get_column_type(col);
                line << " ";
                if (type == type_Link) {
                    if (table->is_null_link(col, row)) {
                        line << "null";
                    }
                    else {
                        Table& target_table = *table->get_link_target_table(col);
                        line << "->" << object_id_for_row(cache, target_table, table->get_link(col, row));
                    }
                }
                else if (type == type_LinkList) {
                    LinkViewRef list = table->get_linklist(col, row);
                    Table& target_table = *table->get_link_target_table(col);
                    line << "[";
                    // List elements stay in list order, unlike rows: their order is content that
                    // the merge has to keep equal.
                    for (size_t i = 0; i < list->size(); ++i)
                        line << object_id_for_row(cache, target_table, list->get(i)) << ",";
                    line << "]";
                }
                else if (type == type_Int && !(table->is_nullable(col) && table->is_null(col, row))) {
                    // A null integer enters no branch and leaves just the separating space, so the
                    // dump tells it from a stored 0.
                    line << table->get_int(col, row);
                }
                else if (type == type_String) {
                    line << "'" << table->get_string(col, row) << "'";
                }
                else if (type == type_Table) {
                    // Rows of a subtable are list elements as well, so they are printed in place
                    // and not sorted.
                    ConstTableRef sub = table->get_subtable(col, row);
                    line << "{";
                    for (size_t r = 0; r < sub->size(); ++r)
                        line << test::dump_row(*sub, r) << ";";
                    line << "}";
                }
            }
            rows.push_back(line.str());
        }
        std::sort(rows.begin(), rows.end());
        out << name << "\n";
        for (const std::string& r : rows)
            out << "  " << r << "\n";
    }
    return out.str();
}

// One file taking part in the exchange: its group, and the changesets it wrote this round. Edits
// reach the group and the current changeset together through emit(); integrate() later adds the
// other file's edits to the group alone.
class Client {
    // Declared before `group`, which refers into it: members are initialised in the order of
    // declaration.
    test::TempGroup m_file;

public:
    Group& group = *m_file;
    uint64_t file_ident;
    std::vector<Changeset> changesets; // this round's local changesets

    Client(uint64_t ident)
        : file_ident(ident)
    {
        // Both clients build the same schema, so they start out equal and a later difference stems
        // from the exchange.
        test::make_applier_schema(group);
    }

    // Appends `instrs` to the current local changeset when they apply here.
    bool emit(std::initializer_list<Instruction> instrs)
    {
        return emit(std::vector<Instruction>(instrs));
    }
    // Needs a changeset in `changesets`, since it works on the last one. Returns false when the
    // group refuses the instructions, and then leaves that changeset as it was.
    bool emit(const std::vector<Instruction>& instrs)
    {
        Changeset& local = changesets.back();
        const size_t first = local.slots().size();
        for (const Instruction& instr : instrs)
            local.push_back(instr);
        Changeset step = local; // shares the strings
        // Instructions before `first` were applied by earlier calls and must not run twice. What
        // remains is applied on its own, so `instrs` has to begin with its own selections.
        step.slots().erase(step.slots().begin(), step.slots().begin() + std::ptrdiff_t(first));
        try {
            InstructionApplier(group).apply(step);
            return true;
        }
        catch (const BadChangesetError&) {
            // Takes the refused instructions out again. If they stayed, the changeset would tell
            // the other file of edits that this one does not have.
            local.slots().erase(local.slots().begin() + std::ptrdiff_t(first), local.slots().end());
            return false;
        }
    }
};

// Draws random edits that fit the present state of a client. All draws come from one engine, so a
// seed replays the same run.
class Generator {
public:
    explicit Generator(uint64_t seed)
        : m_random(seed)
    {
    }

    // Gives a number from 0 to n - 1. `n` must not be 0, as n - 1 would wrap to the largest
    // size_t; callers check that a table or list has elements before drawing from it.
    size_t below(size_t n)
    {
        return std::uniform_int_distribution<size_t>(0, n - 1)(m_random);
    }

    // Makes one edit at most. Some draws do nothing, for instance a move in a list of one element,
    // so a changeset can end up with fewer edits than were asked for, or none.
    void edit(Client& client)
    {
        Changeset& c = client.changesets.back();
        Group& g = client.group;
        TableInfoCache cache(g);
        TableRef a = g.get_table_by_name("class_A");
        TableRef b = g.get_table_by_name("class_B");
        // Interned strings are indexes into the string table of one changeset, so the names are
        // interned anew in the changeset being written.
        const InternString A = c.intern_string("A"), B = c.intern_string("B");
        // Picks an existing object of B, so B must not be empty when this is called.
        auto b_object = [&]() -> ObjectID {
            return object_id_for_row(cache, *b, below(b->size()));
        };
        // An object of A with key 1 or 2. No edit here creates or erases objects of A, so with two
        // objects shared by both files, concurrent edits of one field or list are frequent.
        const ObjectID a_obj = object_id_for_primary_key(util::Optional<int64_t>(int64_t(1 + below(2))));
        const size_t a_row = row_for_object_id(cache, *a, a_obj);
        // Draws 0 to 5 edit objects and plain values; the other ten of sixteen go on to the list
        // edits below.
        switch (below(16)) {
            case 0: {
                // Just eight keys, 10 to 17, so both files often create the same object in one
                // round, or create one that the other erases.
                const int64_t key = int64_t(10 + below(8));
                client.emit({I::SelectTable{B}, I::CreateObject{Payload(key), object_id_for_primary_key(
                                                                                   util::Optional<int64_t>(key)),
                                                               true}});
                return;
            }
            case 1:
                // Keeps two objects as link targets in this file. B can still run empty after an
                // exchange: from four objects, each file may erase a different two. Hence the size
                // checks in the other cases.
                if (b->size() > 2)
                    erase_b(client, b_object());
                return;
            case 2:
                if (b->size() > 0)
                    client.emit({I::SelectTable{B}, I::Set{Payload(int64_t(below(100))), b_object(),
                                                           c.intern_string("v")}});
                return;
            case 3:
                client.emit({I::SelectTable{A}, I::Set{Payload(int64_t(below(100))), a_obj, c.intern_string("i")}});
                return;
            case 4:
                client.emit({I::SelectTable{A}, I::AddInteger{a_obj, c.intern_string("i"), int64_t(below(10))}});
                return;
            case 5:
                // Sets a link in three of four draws and null in the rest. An empty B leads to
                // null as well, because there is no target to pick.
                if (b->size() > 0 && below(4) != 0)
                    client.emit({I::SelectTable{A},
                                 I::Set{Payload(Payload::Link{b_object(), B}), a_obj, c.intern_string("link")}});
                else
                    client.emit({I::SelectTable{A}, I::Set{Payload(), a_obj, c.intern_string("link")}});
                return;
            default:
                break;
        }
        // Lists: the link list "list" of A and the integer list "ints".
        const bool links = below(2) == 0;
        const InternString field = c.intern_string(links ? "list" : "ints");
        const I::SelectField select{a_obj, field, links ? B : c.intern_string("")};
        // The current length is read from the group, since insert, set, erase and clear record it
        // as their prior size.
        uint32_t size;
        if (links)
            size = uint32_t(a->get_linklist(a->get_column_index("list"), a_row)->size());
        else
            size = uint32_t(a->get_subtable(a->get_column_index("ints"), a_row)->size());
        // Each call draws afresh, so the set that follows an integer insert below writes a value
        // of its own.
        auto value = [&]() { return links ? Payload(Payload::Link{b_object(), B}) : Payload(int64_t(below(100))); };
        switch (below(8)) {
            case 0:
            case 1: {
                if (links && b->size() == 0)
                    return;
                // One more choice than there are elements, as an insert at index `size` appends.
                const uint32_t ndx = uint32_t(below(size + 1));
                // An integer insert is followed by a set of the same element. That set records
                // size + 1, as it comes after the insert, and gives the merge two dependent
                // instructions on one index.
                if (links)
                    client.emit({I::SelectTable{A}, select, I::ArrayInsert{value(), ndx, size}});
                else
                    client.emit({I::SelectTable{A}, select, I::ArrayInsert{value(), ndx, size},
                                 I::ArraySet{value(), ndx, size + 1}});
                return;
            }
            case 2:
                if (size > 0 && (!links || b->size() > 0))
                    client.emit({I::SelectTable{A}, select, I::ArraySet{value(), uint32_t(below(size)), size}});
                return;
            case 3:
                if (size > 1) {
                    const uint32_t from = uint32_t(below(size));
                    uint32_t to = uint32_t(below(size - 1));
                    // Skips `from` without drawing again. With four elements and from = 1, the
                    // draws 0, 1 and 2 become 0, 2 and 3, each equally likely.
                    to += to >= from;
                    client.emit({I::SelectTable{A}, select, I::ArrayMove{from, to}});
                }
                return;
            case 4:
                if (size > 1) {
                    uint32_t x = uint32_t(below(size)), y = uint32_t(below(size - 1));
                    y += y >= x;
                    // The lower index goes first, as a link list requires and as the merge rules
                    // check.
                    client.emit({I::SelectTable{A}, select, I::ArraySwap{std::min(x, y), std::max(x, y)}});
                }
                return;
            case 5:
            case 6:
                if (size > 0)
                    client.emit({I::SelectTable{A}, select, I::ArrayErase{uint32_t(below(size)), size, false}});
                return;
            case 7:
                // Clearing is kept rare, one in 32 list edits, so that lists grow long enough for
                // moves and swaps.
                if (below(4) == 0)
                    client.emit({I::SelectTable{A}, select, I::ArrayClear{size}});
                return;
        }
    }

private:
    // Shared by edit() and the draws in run_seed(). One more or one fewer draw anywhere changes
    // the whole run that a given seed stands for.
    std::mt19937_64 m_random;

    // As a local write records it: every link-list element pointing to the
    // object is erased first, marked as following from the erasure.
    static void erase_b(Client& client, ObjectID object)
    {
        Changeset& c = client.changesets.back();
        Group& g = client.group;
        TableInfoCache cache(g);
        TableRef a = g.get_table_by_name("class_A");
        TableRef b = g.get_table_by_name("class_B");
        const size_t target = row_for_object_id(cache, *b, object);
        const size_t col = a->get_column_index("list");
        std::vector<Instruction> instrs;
        for (size_t row = 0; row < a->size(); ++row) {
            LinkViewRef list = a->get_linklist(col, row);
            uint32_t size = uint32_t(list->size());
            bool selected = false;
            // Goes from the back so that an erasure does not shift the elements still to be
            // erased, while `size--` records the length before each one. A list of five with the
            // object at 1 and 3 gives ArrayErase(3,prior 5) and then ArrayErase(1,prior 4).
            for (size_t i = list->size(); i-- > 0;) {
                if (list->get(i) != target)
                    continue;
                // The selection is written once for a list, and just for lists that contain the
                // object, so an unlinked object gives a plain erasure.
                if (!selected) {
                    instrs.push_back(I::SelectTable{c.intern_string("A")});
                    instrs.push_back(I::SelectField{object_id_for_row(cache, *a, row), c.intern_string("list"),
                                                    c.intern_string("B")});
                    selected = true;
                }
                instrs.push_back(I::ArrayErase{uint32_t(i), size--, true});
            }
        }
        // Selects B whether or not lists were edited, because the list erasures leave A selected.
        instrs.push_back(I::SelectTable{c.intern_string("B")});
        instrs.push_back(I::EraseObject{object});
        // Emitted in one call, so the erasures from the lists and that of the object are recorded
        // together or not at all.
        client.emit(instrs);
    }
};

// `to` transforms the changesets of `from` against its own and applies them.
void integrate(Client& to, const Client& from)
{
    // Each local changeset becomes one history version, counted from 1 in the order it was
    // written, so the number of entries is the newest version.
    test::FakeTransformHistory history;
    for (const Changeset& c : to.changesets)
        history.add_local(c, c.origin_timestamp);
    std::vector<Changeset> received(from.changesets.size());
    for (size_t i = 0; i < received.size(); ++i) {
        // The buffer lasts for one pass of the loop, so parsing has to be finished within it.
        // Encoding and parsing again, in place of copying the changeset, puts the received edits
        // through the same path as remote data.
        util::StringBuffer bytes;
        encode_changeset(from.changesets[i], bytes);
        RemoteChangeset remote;
        remote.server_version = i + 1;
        remote.data = ChunkedBinaryValue(BinaryData(bytes.data(), bytes.size()));
        // Timestamp and file identifier decide which edit counts as older. Both directions have to
        // use the writer's own values, or the two files could pick different winners for one
        // conflict.
        remote.origin_timestamp = from.changesets[i].origin_timestamp;
        remote.origin_file_ident = from.file_ident;
        parse_remote_changeset(remote, received[i]);
    }
    create_transformer()->transform_remote_changesets(history, to.file_ident, history.entries.size(),
                                                      received.data(), received.size());
    // The received changesets are applied in their original order and only after the whole batch
    // was transformed, since each one builds on those before it.
    for (const Changeset& c : received)
        InstructionApplier(to.group).apply(c);
}

// One seed: rounds of concurrent changesets, exchanged both ways. Returns
// what failed, or "".
std::string run_seed(uint64_t seed, int rounds)
{
    Generator gen(seed);
    Client one(1), two(2);
    for (int round = 0; round < rounds; ++round) {
        for (Client* client : {&one, &two}) {
            // Last round's changesets are already part of both groups. Keeping them would merge
            // and apply them a second time.
            client->changesets.clear();
            const size_t num_changesets = 1 + gen.below(3);
            for (size_t k = 0; k < num_changesets; ++k) {
                Changeset& c = client->changesets.emplace_back();
                // Stamps rise within a client, as the step of 10 exceeds the random 0 to 2, and a
                // round stays below the next one's 100. The second changeset of round 1 gets 110,
                // 111 or 112 in either client, so equal stamps occur and the tie rule is tested
                // too.
                c.origin_timestamp = 100 * uint64_t(round) + 10 * k + gen.below(3);
                c.origin_file_ident = client->file_ident;
                const size_t num_edits = 1 + gen.below(6);
                for (size_t e = 0; e < num_edits; ++e)
                    gen.edit(*client);
            }
        }
        // The edits are written down before the exchange, so a failure report can show them
        // whichever step fails.
        std::string exchanged;
        for (Client* client : {&one, &two}) {
            exchanged += "client " + std::to_string(client->file_ident) + ":\n";
            for (const Changeset& c : client->changesets)
                exchanged += "  @" + std::to_string(c.origin_timestamp) + " " + test::brief_changeset_text(c) + "\n";
        }
        try {
            // The first call changes the group of `one` but not its changesets, so the second
            // sends the edits as they were written. Both calls thus merge the same two sets of
            // edits, each from its own side.
            integrate(one, two);
            integrate(two, one);
        }
        catch (const std::exception& e) {
            return "round " + std::to_string(round) + ": " + e.what() + "\n" + exchanged;
        }
        // Compared after each round, so a failure names the first round that went wrong and later
        // rounds start from equal files.
        const std::string a = canonical_dump(one.group), b = canonical_dump(two.group);
        if (a != b)
            return "round " + std::to_string(round) + " diverged:\n" + exchanged + a + "---\n" + b;
    }
    return "";
}

// ---- every pair of short list-edit sequences

// One list as a vector of element values, changed by list instructions with
// the applier's refusals, and with each prior size checked against the list:
// a merge that leaves a wrong one fails a later merge.
class ListModel {
public:
    explicit ListModel(bool links)
        : m_links(links)
    {
    }
    // Three elements, the same length that edit_sequences() starts from. The values 0 to 2 stay
    // apart from the inserted ones, which begin at 100 and 200.
    std::vector<int64_t> values{0, 1, 2};

    // "" when every instruction applied, else why one did not.
    std::string apply(const Changeset& c)
    {
        // Stops at the first refusal, since the instructions after it would run on a list they
        // were not made for.
        for (const Instruction& instr : c) {
            const std::string failed = apply(instr);
            if (!failed.empty())
                return failed + " in " + test::brief_changeset_text(c);
        }
        return "";
    }

private:
    bool m_links;

    static int64_t value_of(const Payload& p)
    {
        // A link is represented by the low part of its target, so lists of links and of integers
        // can be compared in the same way.
        return p.type == Payload::Type::Link ? int64_t(p.link_value.target.lo) : p.int_value;
    }

    std::string apply(const Instruction& instr)
    {
        const size_t size = values.size();
        switch (instr.type) {
            case I::Type::SelectTable:
            case I::Type::SelectField:
                return "";
            case I::Type::ArraySet: {
                const auto& set = instr.get_as<I::ArraySet>();
                if (set.ndx >= size || set.prior_size != size)
                    return "bad ArraySet";
                values[set.ndx] = value_of(set.payload);
                return "";
            }
            case I::Type::ArrayInsert: {
                const auto& insert = instr.get_as<I::ArrayInsert>();
                // An index equal to the size is allowed here, as it appends; a set, move or erase
                // needs an existing element.
                if (insert.ndx > size || insert.prior_size != size)
                    return "bad ArrayInsert";
                values.insert(values.begin() + insert.ndx, value_of(insert.payload));
                return "";
            }
            case I::Type::ArrayMove: {
                const auto& move = instr.get_as<I::ArrayMove>();
                if (move.ndx_1 >= size || move.ndx_2 >= size || move.ndx_1 == move.ndx_2)
                    return "bad ArrayMove";
                const int64_t v = values[move.ndx_1];
                values.erase(values.begin() + move.ndx_1);
                // The second index counts in the list after the removal: moving 0 to 2 in 0 1 2
                // leaves 1 2 and then gives 1 2 0.
                values.insert(values.begin() + move.ndx_2, v);
                return "";
            }
            case I::Type::ArraySwap: {
                const auto& swap = instr.get_as<I::ArraySwap>();
                // A link list takes its two indexes in order.
                if (swap.ndx_1 >= size || swap.ndx_2 >= size || swap.ndx_1 == swap.ndx_2 ||
                    (m_links && swap.ndx_1 > swap.ndx_2))
                    return "bad ArraySwap";
                std::swap(values[swap.ndx_1], values[swap.ndx_2]);
                return "";
            }
            case I::Type::ArrayErase: {
                const auto& erase = instr.get_as<I::ArrayErase>();
                if (erase.ndx >= size || erase.prior_size != size)
                    return "bad ArrayErase";
                values.erase(values.begin() + erase.ndx);
                return "";
            }
            case I::Type::ArrayClear:
                values.clear();
                return "";
            default:
                // Test changesets hold list edits and their selections alone, so another type here
                // means that the merge produced something unforeseen.
                return "unexpected instruction";
        }
    }
};

enum EditKinds { moves_and_swaps, every_list_edit };

// Every edit of one kind set that applies to a list of `size` elements;
// inserted and set values are `value`.
std::vector<Instruction> list_edits(uint32_t size, EditKinds kinds, const Payload& value)
{
    std::vector<Instruction> out;
    for (uint32_t a = 0; a < size; ++a) {
        // Moves take both orders of a pair and swaps one, because swapping 1 and 3 is the same as
        // swapping 3 and 1. Three elements give 6 moves and 3 swaps.
        for (uint32_t b = 0; b < size; ++b) {
            if (a != b)
                out.push_back(I::ArrayMove{a, b});
            if (a < b)
                out.push_back(I::ArraySwap{a, b});
        }
    }
    if (kinds == moves_and_swaps)
        return out;
    // For three elements the other kinds add 4 inserts, 3 sets, 3 erasures and a clear, 20 edits
    // together with the moves and swaps. An empty list leaves just an insert and a clear.
    for (uint32_t i = 0; i <= size; ++i)
        out.push_back(I::ArrayInsert{value, i, size});
    for (uint32_t i = 0; i < size; ++i) {
        out.push_back(I::ArraySet{value, i, size});
        out.push_back(I::ArrayErase{i, size, false});
    }
    out.push_back(I::ArrayClear{size});
    return out;
}

// Gives the next edit of a sequence its correct prior size. An erasure never meets size 0, as
// list_edits() offers none for an empty list.
uint32_t size_after(uint32_t size, const Instruction& instr)
{
    switch (instr.type) {
        case I::Type::ArrayInsert:
            return size + 1;
        case I::Type::ArrayErase:
            return size - 1;
        case I::Type::ArrayClear:
            return 0;
        default:
            return size;
    }
}

// Every sequence of one to `max_length` edits from a list of three elements;
// a file's values are its own (`value_base` and up) so that a misplaced one
// shows.
std::vector<std::vector<Instruction>> edit_sequences(size_t max_length, EditKinds kinds, bool links,
                                                     int64_t value_base)
{
    std::vector<std::vector<Instruction>> out;
    std::vector<Instruction> current;
    auto value = [&] {
        // The depth in the sequence is added to the base, so each step inserts or sets a different
        // value: 100, 101 and 102 on one side, 200 and up on the other.
        const int64_t v = value_base + int64_t(current.size());
        return links ? Payload(Payload::Link{ObjectID(0, uint64_t(v)), InternString(0)}) : Payload(v);
    };
    // Held in a std::function because the lambda has to call itself by name.
    std::function<void(uint32_t)> extend = [&](uint32_t size) {
        for (const Instruction& edit : list_edits(size, kinds, value())) {
            current.push_back(edit);
            // Recorded before it is extended, so each shorter sequence is kept as well. The pop
            // below restores `current` for the next edit at the same depth. Moves and swaps up to
            // length three give 9 + 81 + 729 = 819 sequences.
            out.push_back(current);
            if (current.size() < max_length)
                extend(size_after(size, edit));
            current.pop_back();
        }
    };
    extend(3);
    return out;
}

// A changeset of one file: the edits of one list of object 1 of A; the link
// list's target class "B" is interned first, as the payloads expect.
Changeset list_changeset(const std::vector<Instruction>& edits, bool links)
{
    Changeset c;
    const InternString target = c.intern_string(links ? "B" : "");
    c.push_back(I::SelectTable{c.intern_string("A")});
    c.push_back(I::SelectField{ObjectID(0, 1), c.intern_string(links ? "list" : "ints"), target});
    for (const Instruction& edit : edits)
        c.push_back(edit);
    return c;
}

// Holds a changeset along with its encoded form. Each one takes part in many pairs, so it is
// encoded once and not for every merge.
struct EncodedChangeset {
    Changeset changeset;
    std::string bytes;

    explicit EncodedChangeset(Changeset c)
        : changeset(std::move(c))
    {
        util::StringBuffer out;
        encode_changeset(changeset, out);
        bytes.assign(out.data(), out.size());
    }
};

// One file's changeset `received` reaches the other file, whose local
// changeset is `local`; each side applies the other's transformed changeset
// after its own. "" when both end equal.
std::string merge_list_edits(const EncodedChangeset& received, const EncodedChangeset& local, bool links,
                             bool received_older)
{
    test::FakeTransformHistory history;
    // The encoded bytes go into the history as they are, which saves encoding the local changeset
    // again for each pair.
    history.entries.push_back({local.bytes, received_older ? 20u : 10u, 0, 0});
    RemoteChangeset remote;
    remote.server_version = 1;
    remote.data = ChunkedBinaryValue(BinaryData(received.bytes.data(), received.bytes.size()));
    // The stamps are 10 and 20 in one order or the other and never equal, so the file identifiers
    // play no part in who is older.
    remote.origin_timestamp = received_older ? 10 : 20;
    remote.origin_file_ident = 2;
    Changeset transformed;
    parse_remote_changeset(remote, transformed);
    try {
        create_transformer()->transform_remote_changesets(history, 1, 1, &transformed, 1);
    }
    catch (const TransformError& e) {
        return e.what();
    }
    Changeset reciprocal;
    // Both changesets edit the same list, so the merge reaches the local one and version 1 has a
    // stored transform.
    const std::string& stored = history.reciprocal.at(1);
    _impl::SimpleNoCopyInputStream in(stored.data(), stored.size());
    parse_changeset(in, reciprocal);

    // `here` is the receiving file, with its local edits first and then the transformed received
    // ones. `there` is the sending file, with its own edits first and then the reciprocal
    // transform. Equal ends mean that the two orders agree.
    ListModel here(links), there(links);
    std::string failed = here.apply(local.changeset);
    if (failed.empty())
        failed = here.apply(transformed);
    if (failed.empty())
        failed = there.apply(received.changeset);
    if (failed.empty())
        failed = there.apply(reciprocal);
    if (!failed.empty())
        return failed;
    if (here.values != there.values)
        return "diverged";
    return "";
}

// Each pair of sequences, in both upload orders (each file's changeset is
// once the received one) and with either file the older one (the order of
// the pair), on a link list and a list of integers.
TEST(TransformConvergence, EveryPairOfShortListEditSequences)
{
    // `max_length` bounds the sequence of one side and `max_total` the sum of both. The total
    // keeps the number of pairs in hand, as it grows with the product of the two sides.
    struct Space {
        EditKinds kinds;
        size_t max_length;
        size_t max_total;
    };
    // Moves and swaps up to three on one side, four in all; every kind of edit
    // up to two, three in all. OMBIX_LIST_PAIRS_FULL lifts the totals to every
    // pair (some seconds in a release build).
    const bool full = std::getenv("OMBIX_LIST_PAIRS_FULL") != nullptr;
    const Space spaces[] = {{moves_and_swaps, 3, full ? 6u : 4u}, {every_list_edit, 2, full ? 4u : 3u}};
    size_t failures = 0;
    for (bool links : {false, true}) {
        for (const Space& space : spaces) {
            // Different bases keep the values of the two files apart, so a diverging list shows
            // whose element is misplaced.
            const auto firsts = edit_sequences(space.max_length, space.kinds, links, 100);
            const auto seconds = edit_sequences(space.max_length, space.kinds, links, 200);
            std::vector<EncodedChangeset> first_changesets, second_changesets;
            for (const auto& edits : firsts)
                first_changesets.emplace_back(list_changeset(edits, links));
            for (const auto& edits : seconds)
                second_changesets.emplace_back(list_changeset(edits, links));
            for (size_t i = 0; i < firsts.size(); ++i) {
                for (size_t j = 0; j < seconds.size(); ++j) {
                    // By default a sequence of three moves or swaps meets just single edits, while
                    // two meet up to two. That leaves 21222 pairs of moves and swaps for each kind
                    // of list.
                    if (firsts[i].size() + seconds[j].size() > space.max_total)
                        continue;
                    const EncodedChangeset& older = first_changesets[i];
                    const EncodedChangeset& newer = second_changesets[j];
                    // The first sequence is the older one in both passes; what changes is which of
                    // the two arrives from the other file. Both must lead to equal lists.
                    for (bool older_received : {true, false}) {
                        const std::string failed = older_received
                                                       ? merge_list_edits(older, newer, links, true)
                                                       : merge_list_edits(newer, older, links, false);
                        // The increment is reached only for a failure, so `failures` counts them
                        // all while just the first five are printed in full.
                        if (!failed.empty() && ++failures <= 5)
                            ADD_FAILURE() << (links ? "link list" : "list of integers") << ", "
                                          << (older_received ? "older" : "newer") << " received: " << failed
                                          << "\n  older: " << test::brief_changeset_text(older.changeset)
                                          << "\n  newer: " << test::brief_changeset_text(newer.changeset);
                    }
                }
            }
        }
    }
    // Gives the true number when some failures were not printed above.
    if (failures > 5)
        ADD_FAILURE() << failures << " in all";
}

// OMBIX_TRANSFORM_SEEDS sets the number of seeds from the printed one on.
TEST(TransformConvergence, TwoClientsEndEqual)
{
    const uint64_t first = test::test_seed();
    const char* env = std::getenv("OMBIX_TRANSFORM_SEEDS");
    // An unset or empty variable means 100 seeds.
    const uint64_t num_seeds = env && *env ? std::strtoull(env, nullptr, 10) : 100;
    size_t failures = 0;
    // Ends after three failing seeds, as each one prints its complete exchange and both dumps.
    for (uint64_t s = first; s < first + num_seeds && failures < 3; ++s) {
        // Four rounds, so that later edits run on lists and objects already shaped by earlier
        // merges.
        const std::string failed = run_seed(s, 4);
        if (!failed.empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << s << ": " << failed;
        }
    }
}

} // namespace
