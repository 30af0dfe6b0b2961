// Three client files of one schema make random concurrent changes and
// exchange them through their histories only: each uploads what it made
// (find_uploadable_changesets) to a relay that orders and merges uploads as
// the server does, and integrates what the others made
// (integrate_server_changesets), in a random order of edits, uploads and
// downloads. Once everything is exchanged the files must be equal, table by
// table, objects compared by identity.

#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/logger.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "test/support/sync_history_test_util.hpp"
#include "test/support/sync_relay.hpp"
#include "test/support/test_seed.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

// class_A (Int key "id"): i Int, s String, link -> B, list -> [B], ints: list of Int
// class_B (no key): v Int, name String
// class_C (String key "name"): n Int, items -> [B]
void make_convergence_schema(Group& g)
{
    TableRef b = create_table(g, "class_B");
    b->add_column(type_Int, "v");
    b->add_column(type_String, "name");
    TableRef a = create_table_with_primary_key(g, "class_A", type_Int, "id");
    a->add_column(type_Int, "i");
    a->add_column(type_String, "s");
    a->add_column_link(type_Link, "link", *b, link_Weak);
    a->add_column_link(type_LinkList, "list", *b, link_Weak);
    DescriptorRef sub;
    a->add_column(type_Table, "ints", &sub);
    sub->add_column(type_Int, array_value_column_name);
    TableRef c = create_table_with_primary_key(g, "class_C", type_String, "name");
    c->add_column(type_Int, "n");
    c->add_column_link(type_LinkList, "items", *b, link_Weak);
}

// Every object table with its objects in identity order, each value by column
// name, links by their target's identity.
std::string identity_dump(Group& g)
{
    TableInfoCache cache(g);
    std::ostringstream out;
    for (const char* name : {"class_A", "class_B", "class_C"}) {
        TableRef table = g.get_table_by_name(name);
        std::vector<std::string> rows;
        for (size_t row = 0; row < table->size(); ++row) {
            std::map<std::string, std::string> values;
            for (size_t col = 0; col < table->get_column_count(); ++col) {
                const std::string column(table->get_column_name(col));
                if (column == object_id_column_name)
                    continue;
                std::ostringstream value;
                switch (table->get_column_type(col)) {
                    case type_Int:
                        value << table->get_int(col, row);
                        break;
                    case type_String:
                        value << "'" << table->get_string(col, row) << "'";
                        break;
                    case type_Link:
                        if (table->is_null_link(col, row))
                            value << "null";
                        else
                            value << object_id_for_row(cache, *table->get_link_target_table(col),
                                                       table->get_link(col, row));
                        break;
                    case type_LinkList: {
                        LinkViewRef list = table->get_linklist(col, row);
                        for (size_t i = 0; i < list->size(); ++i)
                            value << object_id_for_row(cache, *table->get_link_target_table(col),
                                                       list->get(i))
                                  << ",";
                        break;
                    }
                    case type_Table: {
                        ConstTableRef sub = table->get_subtable(col, row);
                        for (size_t i = 0; i < sub->size(); ++i)
                            value << sub->get_int(0, i) << ",";
                        break;
                    }
                    default:
                        value << "?";
                }
                values[column] = value.str();
            }
            std::ostringstream line;
            line << object_id_for_row(cache, *table, row);
            for (const auto& [column, value] : values)
                line << " " << column << "=" << value;
            rows.push_back(line.str());
        }
        std::sort(rows.begin(), rows.end());
        out << name << "\n";
        for (const std::string& row : rows)
            out << "  " << row << "\n";
    }
    return out.str();
}

class ErrorText : public util::RootLogger {
public:
    ErrorText()
        : RootLogger(Level::error)
    {
    }
    std::string text;

protected:
    void do_log(Level, const std::string& message) override
    {
        text += message;
    }
};

struct ConvergenceClient {
    explicit ConvergenceClient(uint64_t file_ident)
        : ident(file_ident)
    {
    }
    uint64_t ident;
    test::SyncFile file;
    uint64_t upload_cursor = 0;
};

class RandomEdits {
public:
    explicit RandomEdits(uint64_t seed)
        : m_random(seed)
    {
    }

    size_t below(size_t n)
    {
        return std::uniform_int_distribution<size_t>(0, n - 1)(m_random);
    }

    // One write transaction of one to four changes.
    void write(Group& g)
    {
        const size_t changes = 1 + below(4);
        for (size_t i = 0; i < changes; ++i)
            change(g);
    }

private:
    std::mt19937_64 m_random;

    void change(Group& g)
    {
        TableInfoCache cache(g);
        TableRef a = g.get_table_by_name("class_A");
        TableRef b = g.get_table_by_name("class_B");
        TableRef c = g.get_table_by_name("class_C");
        const size_t what = below(20);
        if (what == 0 || a->is_empty()) {
            create_object_with_primary_key(cache, *a, util::Optional<int64_t>(int64_t(1 + below(4))));
            return;
        }
        if (what <= 2 || b->is_empty()) {
            const size_t row = create_object(cache, *b);
            b->set_int(b->get_column_index("v"), row, int64_t(below(100)));
            return;
        }
        if (what == 3) {
            static const char* const keys[] = {"x", "y", "z"};
            create_object_with_primary_key(cache, *c, StringData(keys[below(3)]));
            return;
        }
        if (what == 4) {
            if (b->size() > 1)
                b->move_last_over(below(b->size()));
            return;
        }
        if (what == 5) {
            const size_t how = below(12);
            if (how <= 3)
                a->move_last_over(below(a->size()));
            else if (how == 4)
                b->clear();
            else if (how == 5)
                c->clear();
            return;
        }
        if (what == 6) {
            const size_t row = below(b->size());
            if (below(2) == 0)
                b->set_int(b->get_column_index("v"), row, int64_t(below(100)));
            else
                b->set_string(b->get_column_index("name"), row, below(2) == 0 ? "p" : "qq");
            return;
        }
        if (what == 7) {
            if (!c->is_empty()) {
                const size_t row = below(c->size());
                if (below(2) == 0) {
                    c->add_int(c->get_column_index("n"), row, int64_t(below(5)));
                }
                else {
                    LinkViewRef items = c->get_linklist(c->get_column_index("items"), row);
                    if (items->size() > 0 && below(2) == 0)
                        items->remove(below(items->size()));
                    else
                        items->insert(below(items->size() + 1), below(b->size()));
                }
            }
            return;
        }
        const size_t row = below(a->size());
        switch (what) {
            case 8:
                a->set_int(a->get_column_index("i"), row, int64_t(below(100)));
                return;
            case 9:
                a->add_int(a->get_column_index("i"), row, int64_t(below(10)));
                return;
            case 10: {
                const size_t col = a->get_column_index("s");
                const size_t size = a->get_string(col, row).size();
                const size_t how = below(4);
                if (how == 0)
                    a->set_string(col, row, below(2) == 0 ? "ab" : "xyz");
                else if (how == 1 && size > 0)
                    a->remove_substring(col, row, below(size), 1);
                else
                    a->insert_substring(col, row, below(size + 1), below(2) == 0 ? "q" : "rs");
                return;
            }
            case 11:
                if (below(4) == 0)
                    a->nullify_link(a->get_column_index("link"), row);
                else
                    a->set_link(a->get_column_index("link"), row, below(b->size()));
                return;
            case 12:
            case 13:
            case 14:
            case 15:
                change_link_list(*a->get_linklist(a->get_column_index("list"), row), b->size());
                return;
            default:
                change_int_list(*a->get_subtable(a->get_column_index("ints"), row));
                return;
        }
    }

    // Two different indexes below `size` (at least 2).
    std::pair<size_t, size_t> two_indexes(size_t size)
    {
        const size_t from = below(size);
        size_t to = below(size - 1);
        to += to >= from;
        return {from, to};
    }

    void change_link_list(LinkView& list, size_t num_targets)
    {
        const size_t size = list.size();
        const size_t what = below(10);
        if (what <= 2 || size == 0) {
            list.insert(below(size + 1), below(num_targets));
        }
        else if (what <= 4 && size > 1) {
            const auto [from, to] = two_indexes(size);
            list.move(from, to);
        }
        else if (what == 5 && size > 1) {
            const auto [a, b] = two_indexes(size);
            list.swap(a, b);
        }
        else if (what <= 7) {
            list.remove(below(size));
        }
        else if (what == 8) {
            list.set(below(size), below(num_targets));
        }
        else if (below(3) == 0) {
            list.clear();
        }
    }

    void change_int_list(Table& list)
    {
        const size_t size = list.size();
        const size_t what = below(8);
        if (what <= 1 || size == 0) {
            const size_t at = below(size + 1);
            list.insert_empty_row(at);
            list.set_int(0, at, int64_t(below(100)));
        }
        else if (what == 2 && size > 1) {
            const auto [from, to] = two_indexes(size);
            list.move_row(from, to);
        }
        else if (what == 3 && size > 1) {
            const auto [a, b] = two_indexes(size);
            list.swap_rows(a, b);
        }
        else if (what == 4) {
            list.remove(below(size));
        }
        else if (what == 5 && below(3) == 0) {
            list.clear();
        }
        else {
            list.set_int(0, below(size), int64_t(below(100)));
        }
    }
};

// A file of the schema with one object of B of its own, made before the
// server's identifier, which the object then receives.
std::unique_ptr<ConvergenceClient> make_client(uint64_t ident)
{
    auto client = std::make_unique<ConvergenceClient>(ident);
    test::commit_write(client->file, [&](Group& g) {
        make_convergence_schema(g);
        TableInfoCache cache(g);
        TableRef b = g.get_table_by_name("class_B");
        b->set_int(b->get_column_index("v"), create_object(cache, *b), int64_t(ident));
    });
    client->file.history().set_client_file_ident({ident, int64_t(ident)});
    return client;
}

using Clients = std::vector<std::unique_ptr<ConvergenceClient>>;

// Uploads and downloads until nothing is left to exchange; what an
// integration refused, or "".
std::string exchange_everything(test::SyncRelay& relay, Clients& clients)
{
    ErrorText error;
    for (bool moved = true; moved;) {
        const uint64_t before = relay.version();
        for (auto& client : clients)
            test::upload_changes(relay, client->file.history(), client->upload_cursor);
        for (auto& client : clients) {
            if (!test::download_changes(relay, client->file.history(), &error))
                return "file " + std::to_string(client->ident) + ": " + error.text;
        }
        moved = relay.version() != before;
    }
    return "";
}

// "" when every file holds the same objects, else their dumps.
std::string differences(Clients& clients)
{
    std::vector<std::string> dumps;
    for (auto& client : clients) {
        // Reading only: the accessors want a group they may attach to.
        dumps.push_back(identity_dump(const_cast<Group&>(client->file.sg().begin_read())));
        client->file.sg().end_read();
    }
    std::string text;
    for (const std::string& dump : dumps) {
        if (dump != dumps[0])
            text = "diverged\n";
    }
    if (text.empty())
        return "";
    for (const std::string& dump : dumps)
        text += dump + "---\n";
    return text;
}

// One seed: returns what went wrong, or "".
std::string run_convergence_seed(uint64_t seed, size_t num_clients, size_t steps)
{
    RandomEdits edits(seed);
    test::SyncRelay relay;
    Clients clients;
    for (uint64_t ident = 1; ident <= num_clients; ++ident)
        clients.push_back(make_client(ident));

    std::string log;
    ErrorText error;
    for (size_t step = 0; step < steps; ++step) {
        ConvergenceClient& client = *clients[edits.below(clients.size())];
        const size_t action = edits.below(4);
        log += std::to_string(client.ident) + "eeud"[action];
        if (action <= 1) {
            test::commit_write(client.file, [&](Group& g) { edits.write(g); });
        }
        else if (action == 2) {
            test::upload_changes(relay, client.file.history(), client.upload_cursor);
        }
        else if (!test::download_changes(relay, client.file.history(), &error)) {
            return error.text + " after " + log;
        }
    }
    const std::string refused = exchange_everything(relay, clients);
    if (!refused.empty())
        return refused + " at the end of " + log;
    const std::string diverged = differences(clients);
    return diverged.empty() ? "" : diverged + "after " + log;
}

// Two concurrent writes, one per file, of files that have exchanged
// everything before; both upload orders must end equal. `setup` runs on file
// 1 first.
template <class Setup, class First, class Second>
void expect_concurrent_writes_converge(Setup&& setup, First&& first, Second&& second)
{
    for (bool first_uploads_first : {true, false}) {
        SCOPED_TRACE(first_uploads_first ? "file 1 uploads first" : "file 2 uploads first");
        test::SyncRelay relay;
        Clients clients;
        clients.push_back(make_client(1));
        clients.push_back(make_client(2));
        test::commit_write(clients[0]->file, setup);
        ASSERT_EQ(exchange_everything(relay, clients), "");
        test::commit_write(clients[0]->file, first);
        test::commit_write(clients[1]->file, second);
        ConvergenceClient& early = *clients[first_uploads_first ? 0 : 1];
        test::upload_changes(relay, early.file.history(), early.upload_cursor);
        EXPECT_EQ(exchange_everything(relay, clients), "");
        EXPECT_EQ(differences(clients), "");
    }
}

LinkViewRef list_of_a1(Group& g)
{
    TableRef a = g.get_table_by_name("class_A");
    TableInfoCache cache(g);
    const size_t row = row_for_object_id(cache, *a, object_id_for_primary_key(util::Optional<int64_t>(1)));
    return a->get_linklist(a->get_column_index("list"), row);
}

TableRef ints_of_a1(Group& g)
{
    TableRef a = g.get_table_by_name("class_A");
    TableInfoCache cache(g);
    const size_t row = row_for_object_id(cache, *a, object_id_for_primary_key(util::Optional<int64_t>(1)));
    return a->get_subtable(a->get_column_index("ints"), row);
}

void create_a1(Group& g)
{
    TableInfoCache cache(g);
    create_object_with_primary_key(cache, *g.get_table_by_name("class_A"), util::Optional<int64_t>(1));
}

} // namespace

// One file clears the table a link list points into while the other puts an
// element in that list and takes it out again: neither integration may be
// refused, whichever file the clear came from.
TEST(ClientHistoryConvergence, TableClearMeetsListEditsOnEitherSide)
{
    disable_sync_to_disk();
    expect_concurrent_writes_converge(create_a1, [](Group& g) { g.get_table_by_name("class_B")->clear(); },
                                      [](Group& g) {
                                          LinkViewRef list = list_of_a1(g);
                                          list->insert(0, 0);
                                          list->remove(0);
                                      });
    // A list that keeps an element, moved and swapped within.
    expect_concurrent_writes_converge(
        [](Group& g) {
            create_a1(g);
            LinkViewRef list = list_of_a1(g);
            for (size_t i = 0; i < 3; ++i)
                list->insert(i, 0);
        },
        [](Group& g) { g.get_table_by_name("class_B")->clear(); },
        [](Group& g) {
            LinkViewRef list = list_of_a1(g);
            list->insert(1, 1);
            list->swap(0, 3);
            list->move(2, 0);
        });
}

// One file moves an element while the other swaps it with another and then
// moves it: on a link list and on a list of integers.
TEST(ClientHistoryConvergence, SwapAndMovesOfOneElement)
{
    disable_sync_to_disk();
    expect_concurrent_writes_converge(
        [](Group& g) {
            create_a1(g);
            TableInfoCache cache(g);
            TableRef b = g.get_table_by_name("class_B");
            LinkViewRef list = list_of_a1(g);
            for (size_t i = 0; i < 5; ++i)
                list->insert(i, create_object(cache, *b));
        },
        [](Group& g) { list_of_a1(g)->move(3, 1); },
        [](Group& g) {
            LinkViewRef list = list_of_a1(g);
            list->swap(2, 3);
            list->move(3, 0);
        });
    expect_concurrent_writes_converge(
        [](Group& g) {
            create_a1(g);
            TableRef ints = ints_of_a1(g);
            for (size_t i = 0; i < 5; ++i) {
                ints->insert_empty_row(i);
                ints->set_int(0, i, int64_t(i));
            }
        },
        [](Group& g) { ints_of_a1(g)->move_row(3, 1); },
        [](Group& g) {
            TableRef ints = ints_of_a1(g);
            ints->swap_rows(2, 3);
            ints->move_row(3, 0);
        });
}

// Random writes of every kind (table clears, list swaps and moves among them)
// on two and on three files. OMBIX_SYNC_SEEDS sets the number of seeds from
// the printed one on.
TEST(ClientHistoryConvergence, FilesEndEqual)
{
    // Durability is not what this compares.
    disable_sync_to_disk();
    const uint64_t first = test::test_seed();
    const char* env = std::getenv("OMBIX_SYNC_SEEDS");
#ifdef NDEBUG
    const uint64_t default_seeds = 200;
#else
    const uint64_t default_seeds = 10;
#endif
    const uint64_t num_seeds = env && *env ? std::strtoull(env, nullptr, 10) : default_seeds;
    for (size_t num_clients : {2, 3}) {
        size_t failures = 0;
        for (uint64_t seed = first; seed < first + num_seeds; ++seed) {
            std::string failed;
            try {
                failed = run_convergence_seed(seed, num_clients, 60);
            }
            catch (const std::exception& e) {
                failed = e.what();
            }
            if (!failed.empty() && ++failures <= 3)
                ADD_FAILURE() << num_clients << " files, seed " << seed << ": " << failed;
        }
        if (failures > 3)
            ADD_FAILURE() << num_clients << " files: " << failures << " of " << num_seeds << " seeds failed";
    }
}
