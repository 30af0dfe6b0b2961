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
                    for (size_t i = 0; i < list->size(); ++i)
                        line << object_id_for_row(cache, target_table, list->get(i)) << ",";
                    line << "]";
                }
                else if (type == type_Int && !(table->is_nullable(col) && table->is_null(col, row))) {
                    line << table->get_int(col, row);
                }
                else if (type == type_String) {
                    line << "'" << table->get_string(col, row) << "'";
                }
                else if (type == type_Table) {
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

class Client {
    test::TempGroup m_file;

public:
    Group& group = *m_file;
    uint64_t file_ident;
    std::vector<Changeset> changesets; // this round's local changesets

    Client(uint64_t ident)
        : file_ident(ident)
    {
        test::make_applier_schema(group);
    }

    // Appends `instrs` to the current local changeset when they apply here.
    bool emit(std::initializer_list<Instruction> instrs)
    {
        return emit(std::vector<Instruction>(instrs));
    }
    bool emit(const std::vector<Instruction>& instrs)
    {
        Changeset& local = changesets.back();
        const size_t first = local.slots().size();
        for (const Instruction& instr : instrs)
            local.push_back(instr);
        Changeset step = local; // shares the strings
        step.slots().erase(step.slots().begin(), step.slots().begin() + std::ptrdiff_t(first));
        try {
            InstructionApplier(group).apply(step);
            return true;
        }
        catch (const BadChangesetError&) {
            local.slots().erase(local.slots().begin() + std::ptrdiff_t(first), local.slots().end());
            return false;
        }
    }
};

class Generator {
public:
    Generator(uint64_t seed, bool swaps)
        : m_random(seed)
        , m_swaps(swaps)
    {
    }

    size_t below(size_t n)
    {
        return std::uniform_int_distribution<size_t>(0, n - 1)(m_random);
    }

    void edit(Client& client)
    {
        Changeset& c = client.changesets.back();
        Group& g = client.group;
        TableInfoCache cache(g);
        TableRef a = g.get_table_by_name("class_A");
        TableRef b = g.get_table_by_name("class_B");
        const InternString A = c.intern_string("A"), B = c.intern_string("B");
        auto b_object = [&]() -> ObjectID {
            return object_id_for_row(cache, *b, below(b->size()));
        };
        const ObjectID a_obj = object_id_for_primary_key(util::Optional<int64_t>(int64_t(1 + below(2))));
        const size_t a_row = row_for_object_id(cache, *a, a_obj);
        switch (below(16)) {
            case 0: {
                const int64_t key = int64_t(10 + below(8));
                client.emit({I::SelectTable{B}, I::CreateObject{Payload(key), object_id_for_primary_key(
                                                                                   util::Optional<int64_t>(key)),
                                                               true}});
                return;
            }
            case 1:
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
        uint32_t size;
        if (links)
            size = uint32_t(a->get_linklist(a->get_column_index("list"), a_row)->size());
        else
            size = uint32_t(a->get_subtable(a->get_column_index("ints"), a_row)->size());
        auto value = [&]() { return links ? Payload(Payload::Link{b_object(), B}) : Payload(int64_t(below(100))); };
        switch (below(8)) {
            case 0:
            case 1: {
                if (links && b->size() == 0)
                    return;
                const uint32_t ndx = uint32_t(below(size + 1));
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
                    to += to >= from;
                    client.emit({I::SelectTable{A}, select, I::ArrayMove{from, to}});
                }
                return;
            case 4:
                if (size > 1 && m_swaps) {
                    uint32_t x = uint32_t(below(size)), y = uint32_t(below(size - 1));
                    y += y >= x;
                    client.emit({I::SelectTable{A}, select, I::ArraySwap{std::min(x, y), std::max(x, y)}});
                }
                return;
            case 5:
            case 6:
                if (size > 0)
                    client.emit({I::SelectTable{A}, select, I::ArrayErase{uint32_t(below(size)), size, false}});
                return;
            case 7:
                if (below(4) == 0)
                    client.emit({I::SelectTable{A}, select, I::ArrayClear{size}});
                return;
        }
    }

private:
    std::mt19937_64 m_random;
    bool m_swaps;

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
            for (size_t i = list->size(); i-- > 0;) {
                if (list->get(i) != target)
                    continue;
                if (!selected) {
                    instrs.push_back(I::SelectTable{c.intern_string("A")});
                    instrs.push_back(I::SelectField{object_id_for_row(cache, *a, row), c.intern_string("list"),
                                                    c.intern_string("B")});
                    selected = true;
                }
                instrs.push_back(I::ArrayErase{uint32_t(i), size--, true});
            }
        }
        instrs.push_back(I::SelectTable{c.intern_string("B")});
        instrs.push_back(I::EraseObject{object});
        client.emit(instrs);
    }
};

// `to` transforms the changesets of `from` against its own and applies them.
void integrate(Client& to, const Client& from)
{
    test::FakeTransformHistory history;
    for (const Changeset& c : to.changesets)
        history.add_local(c, c.origin_timestamp);
    std::vector<Changeset> received(from.changesets.size());
    for (size_t i = 0; i < received.size(); ++i) {
        util::StringBuffer bytes;
        encode_changeset(from.changesets[i], bytes);
        RemoteChangeset remote;
        remote.server_version = i + 1;
        remote.data = ChunkedBinaryValue(BinaryData(bytes.data(), bytes.size()));
        remote.origin_timestamp = from.changesets[i].origin_timestamp;
        remote.origin_file_ident = from.file_ident;
        parse_remote_changeset(remote, received[i]);
    }
    create_transformer()->transform_remote_changesets(history, to.file_ident, history.entries.size(),
                                                      received.data(), received.size());
    for (const Changeset& c : received)
        InstructionApplier(to.group).apply(c);
}

// One seed: rounds of concurrent changesets, exchanged both ways. Returns
// what failed, or "".
std::string run_seed(uint64_t seed, int rounds, bool swaps)
{
    Generator gen(seed, swaps);
    Client one(1), two(2);
    for (int round = 0; round < rounds; ++round) {
        for (Client* client : {&one, &two}) {
            client->changesets.clear();
            const size_t num_changesets = 1 + gen.below(3);
            for (size_t k = 0; k < num_changesets; ++k) {
                Changeset& c = client->changesets.emplace_back();
                c.origin_timestamp = 100 * uint64_t(round) + 10 * k + gen.below(3);
                c.origin_file_ident = client->file_ident;
                const size_t num_edits = 1 + gen.below(6);
                for (size_t e = 0; e < num_edits; ++e)
                    gen.edit(*client);
            }
        }
        std::string exchanged;
        for (Client* client : {&one, &two}) {
            exchanged += "client " + std::to_string(client->file_ident) + ":\n";
            for (const Changeset& c : client->changesets)
                exchanged += "  @" + std::to_string(c.origin_timestamp) + " " + test::brief_changeset_text(c) + "\n";
        }
        try {
            integrate(one, two);
            integrate(two, one);
        }
        catch (const std::exception& e) {
            return "round " + std::to_string(round) + ": " + e.what() + "\n" + exchanged;
        }
        const std::string a = canonical_dump(one.group), b = canonical_dump(two.group);
        if (a != b)
            return "round " + std::to_string(round) + " diverged:\n" + exchanged + a + "---\n" + b;
    }
    return "";
}

// OMBIX_TRANSFORM_SEEDS sets the number of seeds from the printed one on;
// OMBIX_TRANSFORM_SWAPS adds list swaps, whose rule with a move does not yet
// converge when one side also moves a swapped element again.
TEST(TransformConvergence, TwoClientsEndEqual)
{
    const uint64_t first = test::test_seed();
    const char* env = std::getenv("OMBIX_TRANSFORM_SEEDS");
    const uint64_t num_seeds = env && *env ? std::strtoull(env, nullptr, 10) : 100;
    size_t failures = 0;
    for (uint64_t s = first; s < first + num_seeds && failures < 3; ++s) {
        const std::string failed = run_seed(s, 4, std::getenv("OMBIX_TRANSFORM_SWAPS") != nullptr);
        if (!failed.empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << s << ": " << failed;
        }
    }
}

} // namespace
