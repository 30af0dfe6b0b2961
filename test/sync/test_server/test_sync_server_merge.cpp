// Several client files of one server path make concurrent changes and sync
// them with sync::Client sessions through the test server over loopback; the
// server merges every upload with what its uploader had not seen. Once all
// have synced, every file must hold the same objects and values, no committed
// increment of a counter and no object that nobody erased may be missing, and
// a file that binds late must download the same contents. Now and then a
// client tries to change a primary key, which its file must refuse.
//
// A run is given by its seed: the edits, and when each client goes online
// (binds, uploads and downloads everything, unbinds) to sync, follow from it;
// only its last part, with every client online while edits go on, depends on
// timing too. The seeds run follow the printed one; OMBIX_SYNC_SEEDS sets
// how many per number of clients.

#include "sync/client/client.hpp"
#include "sync/client/session.hpp"
#include "sync/test_server/test_server.hpp"

#include "core/group/group_shared.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "sync/transform_error.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/message_of.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;
using namespace ombix::sync;

namespace test_sync_server_merge {

namespace {

const std::string token = "merge-token";

struct Dir {
    std::string path = test::make_temp_dir("ombix_merge_");
    ~Dir()
    {
        util::remove_dir_recursive(path);
    }
};

struct RunningClient {
    Client client;
    std::thread thread;
    RunningClient()
        : client(config())
        , thread([this] { client.run(); })
    {
    }
    ~RunningClient()
    {
        client.stop();
        thread.join();
    }
    static Client::Config config()
    {
        Client::Config config;
        config.connect_timeout = 10000;
        config.connection_linger_time = 1000;
        config.one_connection_per_session = false;
        return config;
    }
};

// What the application opens: every client makes the same schema in its own
// file before it first syncs.
// class_Item (Int key "id"): value Int, label String, link -> Note,
//   notes -> [Note], numbers: list of Int
// class_Note (no key): text String, n Int
// class_Counter (String key "name"): count Int, only ever incremented
// class_Log (Int key "id"): by Int, never erased
void make_schema(Group& g)
{
    TableRef note = create_table(g, "class_Note");
    if (note->get_column_index("text") == Table::npos) {
        note->add_column(type_String, "text");
        note->add_column(type_Int, "n");
    }
    TableRef item = create_table_with_primary_key(g, "class_Item", type_Int, "id");
    if (item->get_column_index("value") == Table::npos) {
        item->add_column(type_Int, "value");
        item->add_column(type_String, "label");
        item->add_column_link(type_Link, "link", *note, link_Weak);
        item->add_column_link(type_LinkList, "notes", *note, link_Weak);
        DescriptorRef sub;
        item->add_column(type_Table, "numbers", &sub);
        sub->add_column(type_Int, array_value_column_name);
    }
    TableRef counter = create_table_with_primary_key(g, "class_Counter", type_String, "name");
    if (counter->get_column_index("count") == Table::npos)
        counter->add_column(type_Int, "count");
    TableRef log = create_table_with_primary_key(g, "class_Log", type_Int, "id");
    if (log->get_column_index("by") == Table::npos)
        log->add_column(type_Int, "by");
}

// Every object table, with its columns by name and its objects in identity
// order, links by their target's identity.
std::string dump(Group& g)
{
    TableInfoCache cache(g);
    std::ostringstream out;
    std::vector<std::string> names;
    for (size_t i = 0; i < g.size(); ++i) {
        const std::string name(g.get_table_name(i));
        if (name.rfind("class_", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        TableRef table = g.get_table_by_name(name);
        std::map<std::string, size_t> columns;
        for (size_t col = 0; col < table->get_column_count(); ++col) {
            if (table->get_column_name(col) != object_id_column_name)
                columns[std::string(table->get_column_name(col))] = col;
        }
        out << name;
        for (const auto& [column, col] : columns)
            out << " " << column << ":" << int(table->get_column_type(col));
        out << "\n";
        std::vector<std::string> rows;
        for (size_t row = 0; row < table->size(); ++row) {
            std::ostringstream line;
            line << object_id_for_row(cache, *table, row);
            for (const auto& [column, col] : columns) {
                line << " " << column << "=";
                switch (table->get_column_type(col)) {
                    case type_Int:
                        if (table->is_nullable(col) && table->is_null(col, row))
                            line << "null";
                        else
                            line << table->get_int(col, row);
                        break;
                    case type_String:
                        line << "'" << table->get_string(col, row) << "'";
                        break;
                    case type_Link:
                        if (table->is_null_link(col, row))
                            line << "null";
                        else
                            line << object_id_for_row(cache, *table->get_link_target_table(col),
                                                      table->get_link(col, row));
                        break;
                    case type_LinkList: {
                        LinkViewRef list = table->get_linklist(col, row);
                        line << "[";
                        for (size_t i = 0; i < list->size(); ++i)
                            line << object_id_for_row(cache, *table->get_link_target_table(col), list->get(i))
                                 << ",";
                        line << "]";
                        break;
                    }
                    case type_Table: {
                        ConstTableRef sub = table->get_subtable(col, row);
                        line << "[";
                        for (size_t i = 0; i < sub->size(); ++i)
                            line << sub->get_int(0, i) << ",";
                        line << "]";
                        break;
                    }
                    default:
                        line << "?";
                }
            }
            rows.push_back(line.str());
        }
        std::sort(rows.begin(), rows.end());
        for (const std::string& row : rows)
            out << "  " << row << "\n";
    }
    return out.str();
}

// What the edits of a run committed that must survive every merge.
struct Committed {
    std::map<std::string, int64_t> increments; // by counter
    std::set<int64_t> logs;                    // keys of class_Log objects
};

class RandomEdits {
public:
    RandomEdits(std::mt19937_64& random, Committed& committed)
        : m_random(random)
        , m_committed(committed)
    {
    }

    size_t below(size_t n)
    {
        return std::uniform_int_distribution<size_t>(0, n - 1)(m_random);
    }

    /// One write transaction of one to three changes by client `client`;
    /// what must survive is recorded once it is committed.
    void write(SharedGroup& sg, size_t client)
    {
        Committed pending;
        Group& g = sg.begin_write();
        const size_t changes = 1 + below(3);
        for (size_t i = 0; i < changes; ++i)
            change(g, client, pending);
        sg.commit();
        for (const auto& [name, amount] : pending.increments)
            m_committed.increments[name] += amount;
        m_committed.logs.insert(pending.logs.begin(), pending.logs.end());
    }

private:
    std::mt19937_64& m_random;
    Committed& m_committed;
    int64_t m_next_log = 0;

    void change(Group& g, size_t client, Committed& pending)
    {
        TableInfoCache cache(g);
        TableRef item = g.get_table_by_name("class_Item");
        TableRef note = g.get_table_by_name("class_Note");
        const size_t what = below(19);
        if (what == 0 || item->is_empty()) {
            const size_t row = create_object_with_primary_key(cache, *item, util::Optional<int64_t>(1 + below(6)));
            item->set_int(item->get_column_index("value"), row, int64_t(below(100)));
            return;
        }
        if (what == 1 || note->is_empty()) {
            const size_t row = create_object(cache, *note);
            note->set_int(note->get_column_index("n"), row, int64_t(below(100)));
            return;
        }
        switch (what) {
            case 2:
                // Erased objects: links and list entries to them go too;
                // now and then every note at once.
                if (below(3) == 0)
                    item->move_last_over(below(item->size()));
                else if (below(6) == 0)
                    note->clear();
                else if (note->size() > 2)
                    note->move_last_over(below(note->size()));
                return;
            case 3: {
                const size_t row = below(item->size());
                if (below(2) == 0)
                    item->set_int(item->get_column_index("value"), row, int64_t(below(100)));
                else
                    item->add_int(item->get_column_index("value"), row, int64_t(below(10)));
                return;
            }
            case 4:
                if (below(2) == 0)
                    item->set_string(item->get_column_index("label"), below(item->size()), below(2) ? "ab" : "xyz");
                else
                    note->set_string(note->get_column_index("text"), below(note->size()), below(2) ? "p" : "qq");
                return;
            case 5: {
                const size_t row = below(item->size());
                if (below(4) == 0)
                    item->nullify_link(item->get_column_index("link"), row);
                else
                    item->set_link(item->get_column_index("link"), row, below(note->size()));
                return;
            }
            case 6:
            case 7:
            case 8:
            case 9:
            case 10:
                change_link_list(*item->get_linklist(item->get_column_index("notes"), below(item->size())),
                                 note->size());
                return;
            case 11:
            case 12:
            case 13:
                change_int_list(*item->get_subtable(item->get_column_index("numbers"), below(item->size())));
                return;
            case 14:
            case 15: {
                // Counters exist once their first client has synced them.
                TableRef counter = g.get_table_by_name("class_Counter");
                if (counter->is_empty())
                    return;
                const size_t row = below(counter->size());
                const int64_t amount = int64_t(1 + below(5));
                counter->add_int(counter->get_column_index("count"), row, amount);
                pending.increments[std::string(counter->get_string(counter->get_column_index("name"), row))] +=
                    amount;
                return;
            }
            case 16: {
                TableRef log = g.get_table_by_name("class_Log");
                const int64_t key = int64_t(client) * 1000000 + m_next_log++;
                const size_t row = create_object_with_primary_key(cache, *log, util::Optional<int64_t>(key));
                log->set_int(log->get_column_index("by"), row, int64_t(client));
                pending.logs.insert(key);
                return;
            }
            case 17:
                change_key(g);
                return;
            default:
                change_schema(g);
                return;
        }
    }

    // Every file names an object by its key or its "!OID": a change of one is
    // refused and leaves nothing behind, while a write of the value it holds
    // goes through.
    void change_key(Group& g)
    {
        TableRef item = g.get_table_by_name("class_Item");
        TableRef counter = g.get_table_by_name("class_Counter");
        TableRef note = g.get_table_by_name("class_Note");
        const size_t id = item->get_column_index("id");
        const size_t row = below(item->size());
        const int64_t key = item->get_int(id, row);
        switch (below(7)) {
            case 0:
                if (below(2) == 0)
                    item->set_int(id, row, key);
                else
                    item->add_int(id, row, 0);
                return;
            case 1:
                refused([&] { item->set_int(id, row, key + 1 + int64_t(below(6))); });
                return;
            case 2:
                refused([&] { item->add_int(id, row, 1 + int64_t(below(3))); });
                return;
            case 3:
                if (!counter->is_empty()) {
                    const size_t name = counter->get_column_index("name");
                    refused([&] { counter->insert_substring(name, below(counter->size()), 0, "x"); });
                }
                return;
            case 4:
                if (!counter->is_empty()) {
                    const size_t name = counter->get_column_index("name");
                    const size_t at = below(counter->size());
                    counter->set_string(name, at, std::string(counter->get_string(name, at)));
                }
                return;
            default:
                // The "!OID" of an object without a key, or of one with a string key.
                change_object_id(below(2) == 0 ? *note : *counter);
                return;
        }
    }

    void change_object_id(Table& table)
    {
        if (table.is_empty())
            return;
        const size_t oid = table.get_column_index(object_id_column_name);
        const size_t row = below(table.size());
        const int64_t held = table.get_int(oid, row);
        switch (below(3)) {
            case 0:
                table.set_int(oid, row, held);
                return;
            case 1:
                table.add_int(oid, row, 0);
                return;
            default:
                refused([&] { table.set_int(oid, row, held + 1 + int64_t(below(6))); });
                return;
        }
    }

    static void refused(const std::function<void()>& change)
    {
        try {
            change();
        }
        catch (const TransformError&) {
            return;
        }
        throw std::runtime_error("a primary key or object id changed");
    }

    // Tables and columns that several clients may add at once, and values
    // in them.
    void change_schema(Group& g)
    {
        const std::string suffix = std::to_string(below(2));
        if (below(2) == 0) {
            TableRef extra = create_table(g, "class_Extra" + suffix);
            if (extra->get_column_index("x") == Table::npos)
                extra->add_column(type_Int, "x");
            if (below(2) == 0) {
                TableInfoCache cache(g);
                extra->set_int(extra->get_column_index("x"), create_object(cache, *extra), int64_t(below(100)));
            }
            return;
        }
        TableRef item = g.get_table_by_name("class_Item");
        const std::string column = "extra" + suffix;
        size_t col = item->get_column_index(column);
        if (col == Table::npos)
            col = item->add_column(type_Int, column);
        else
            item->set_int(col, below(item->size()), int64_t(below(100)));
    }

    void change_link_list(LinkView& list, size_t num_targets)
    {
        const size_t size = list.size();
        const size_t what = below(9);
        if (what <= 2 || size == 0) {
            list.insert(below(size + 1), below(num_targets));
        }
        else if (what == 3 && size > 1) {
            const size_t from = below(size);
            size_t to = below(size - 1);
            to += to >= from;
            list.move(from, to);
        }
        else if (what == 4 && size > 1) {
            const size_t a = below(size - 1);
            list.swap(a, a + 1 + below(size - a - 1));
        }
        else if (what <= 6) {
            list.remove(below(size));
        }
        else if (what == 7) {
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
        if (what <= 2 || size == 0) {
            const size_t at = below(size + 1);
            list.insert_empty_row(at);
            list.set_int(0, at, int64_t(below(100)));
        }
        else if (what == 3 && size > 1) {
            const size_t from = below(size);
            size_t to = below(size - 1);
            to += to >= from;
            list.move_row(from, to);
        }
        else if (what == 4 && size > 1) {
            const size_t a = below(size - 1);
            list.swap_rows(a, a + 1 + below(size - a - 1));
        }
        else if (what == 5) {
            list.remove(below(size));
        }
        else if (what == 6) {
            list.set_int(0, below(size), int64_t(below(100)));
        }
        else if (below(3) == 0) {
            list.clear();
        }
    }
};

// One client's file, with its history and SharedGroup as the object store
// holds them, and the errors its sessions heard.
class LocalFile {
public:
    explicit LocalFile(std::string path)
        : m_path(std::move(path))
        , m_history(create_client_history(m_path))
        , m_sg(std::make_unique<SharedGroup>(*m_history))
    {
    }
    const std::string& path() const noexcept
    {
        return m_path;
    }
    SharedGroup& sg() noexcept
    {
        return *m_sg;
    }
    uint64_t version()
    {
        uint64_t version;
        ClientFileIdentity id;
        SyncProgress progress;
        m_history->get_status(version, id, progress);
        return version;
    }
    std::string contents()
    {
        // Reading only: the accessors want a group they may attach to.
        std::string text = dump(const_cast<Group&>(m_sg->begin_read()));
        m_sg->end_read();
        return text;
    }

private:
    std::string m_path;
    std::unique_ptr<ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_sg;
};

// The sessions of a run: each reports its errors into one list.
class Sessions {
public:
    Sessions(Client& client, uint16_t port, std::string server_path)
        : m_client(client)
        , m_port(port)
        , m_server_path(std::move(server_path))
    {
    }

    std::unique_ptr<Session> bind(LocalFile& file)
    {
        auto session = std::make_unique<Session>(m_client, file.path());
        session->set_error_handler([this, path = file.path()](std::error_code ec, bool fatal,
                                                               const std::string& message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_errors.push_back(path.substr(path.rfind('/') + 1) + ": " + ec.message() + " (" +
                               std::to_string(ec.value()) + (fatal ? ", fatal" : "") + "): " + message);
        });
        session->bind("127.0.0.1", m_server_path, token, m_port, Protocol::plain);
        session->nonsync_transact_notify(file.version());
        return session;
    }

    /// Waits until everything is uploaded and downloaded; "" or what failed.
    std::string sync(Session& session)
    {
        auto done = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> result = done->get_future();
        session.async_wait_for(true, true, [done](std::error_code ec) { done->set_value(ec); });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            const std::string failed = errors();
            if (!failed.empty())
                return failed;
            if (std::chrono::steady_clock::now() > give_up)
                return "timed out";
        }
        const std::error_code ec = result.get();
        return ec ? ec.message() : errors();
    }

    std::string errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (const std::string& e : m_errors)
            text += e + "\n";
        return text;
    }

private:
    Client& m_client;
    const uint16_t m_port;
    const std::string m_server_path;
    std::mutex m_mutex;
    std::vector<std::string> m_errors;
};

/// One run, with a sync client of its own: "" or what went wrong. A file that
/// `returns` goes online only once all do, after the others' edits.
std::string run_seed(TestServer& server, uint64_t seed, size_t num_clients, size_t steps, size_t live_steps,
                     bool returns = false)
{
    RunningClient running;
    const std::string server_path =
        "/merge/" + std::to_string(num_clients) + (returns ? "r/" : "/") + std::to_string(seed);
    std::mt19937_64 random(seed);
    Committed committed;
    RandomEdits edits(random, committed);
    Dir dir;
    std::vector<std::unique_ptr<LocalFile>> files;
    for (size_t i = 0; i < num_clients; ++i) {
        files.push_back(std::make_unique<LocalFile>(dir.path + "/" + std::to_string(i) + ".ombix"));
        Group& g = files[i]->sg().begin_write();
        make_schema(g);
        if (i == 0) {
            // Counters are created once, by the first client.
            TableRef counter = g.get_table_by_name("class_Counter");
            TableInfoCache cache(g);
            for (const char* name : {"a", "b"})
                create_object_with_primary_key(cache, *counter, StringData(name));
        }
        files[i]->sg().commit();
    }
    Sessions sessions(running.client, server.port(), server_path);

    std::string trace;
    for (size_t step = 0; step < steps; ++step) {
        const size_t i = edits.below(num_clients);
        if (edits.below(3) != 0 || (returns && i == 0)) {
            edits.write(files[i]->sg(), i);
            trace += std::to_string(i) + "e ";
            continue;
        }
        // Online for a moment: everything up, everything down.
        trace += std::to_string(i) + "s ";
        std::unique_ptr<Session> session = sessions.bind(*files[i]);
        const std::string failed = sessions.sync(*session);
        if (!failed.empty())
            return failed + " after " + trace;
    }

    // Then every file online at once, edits uploaded as they are committed
    // while the others' arrive (the order of that depends on timing), until
    // everything has been exchanged.
    std::vector<std::unique_ptr<Session>> online;
    for (auto& file : files)
        online.push_back(sessions.bind(*file));
    trace += "| ";
    for (size_t step = 0; step < live_steps; ++step) {
        const size_t i = edits.below(num_clients);
        edits.write(files[i]->sg(), i);
        online[i]->nonsync_transact_notify(files[i]->version());
        trace += std::to_string(i) + "e ";
    }
    for (int round = 0; round < 2; ++round) {
        for (auto& session : online) {
            const std::string failed = sessions.sync(*session);
            if (!failed.empty())
                return failed + " at the end of " + trace;
        }
    }

    std::vector<std::string> contents;
    for (auto& file : files)
        contents.push_back(file->contents());
    for (size_t i = 1; i < num_clients; ++i) {
        if (contents[i] != contents[0])
            return "file " + std::to_string(i) + " differs after " + trace + "\n" + contents[0] + "---\n" +
                   contents[i];
    }

    // Nothing committed is missing.
    {
        Group& g = const_cast<Group&>(files[0]->sg().begin_read());
        TableInfoCache cache(g);
        std::string missing;
        ConstTableRef counter = g.get_table_by_name("class_Counter");
        for (const char* name : {"a", "b"}) {
            const size_t row = counter->find_first_string(counter->get_column_index("name"), name);
            const int64_t expected = committed.increments[name];
            if (row == Table::npos || counter->get_int(counter->get_column_index("count"), row) != expected)
                missing += std::string("counter ") + name + " is not " + std::to_string(expected) + "; ";
        }
        ConstTableRef log = g.get_table_by_name("class_Log");
        if (log->size() != committed.logs.size())
            missing += "logs: " + std::to_string(log->size()) + " of " + std::to_string(committed.logs.size()) + "; ";
        for (int64_t key : committed.logs) {
            if (log->find_first_int(log->get_column_index("id"), key) == Table::npos)
                missing += "log " + std::to_string(key) + "; ";
        }
        files[0]->sg().end_read();
        if (!missing.empty())
            return "lost " + missing + "after " + trace + "\n" + contents[0];
    }

    // A file that joins now downloads the whole history.
    LocalFile late(dir.path + "/late.ombix");
    std::unique_ptr<Session> session = sessions.bind(late);
    if (const std::string failed = sessions.sync(*session); !failed.empty())
        return "late file: " + failed;
    if (late.contents() != contents[0])
        return "the late file differs after " + trace + "\n" + contents[0] + "---\n" + late.contents();
    return "";
}

TestServer::Config server_config()
{
    TestServer::Config config;
    config.settings.tokens = {token};
    return config;
}

// Two files of one path hold the schema, the counters and one item and one
// note of the first, and have synced; the second stays bound. `write` then
// runs in one transaction of the first, which is committed. Every file, and
// one that binds afterwards, must sync without an error and hold the same,
// also when opened again; that contents, or what went wrong.
std::string converge_after(const std::function<void(Group&)>& write, std::string& contents)
{
    TestServer server(server_config());
    Dir dir;
    std::vector<std::string> paths;
    for (const char* name : {"writer", "bound", "late"})
        paths.push_back(dir.path + "/" + name + ".ombix");
    std::vector<std::string> seen;
    {
        RunningClient running;
        Sessions sessions(running.client, server.port(), "/converge");
        LocalFile writer(paths[0]), bound(paths[1]);
        for (LocalFile* file : {&writer, &bound}) {
            Group& g = file->sg().begin_write();
            make_schema(g);
            if (file == &writer) {
                TableInfoCache cache(g);
                for (const char* name : {"a", "b"})
                    create_object_with_primary_key(cache, *g.get_table_by_name("class_Counter"), StringData(name));
                create_object_with_primary_key(cache, *g.get_table_by_name("class_Item"), util::Optional<int64_t>(1));
                create_object(cache, *g.get_table_by_name("class_Note"));
            }
            file->sg().commit();
        }
        std::unique_ptr<Session> writer_session = sessions.bind(writer);
        std::unique_ptr<Session> bound_session = sessions.bind(bound);
        for (Session* session : {writer_session.get(), bound_session.get()}) {
            if (const std::string failed = sessions.sync(*session); !failed.empty())
                return "before the write: " + failed;
        }

        write(writer.sg().begin_write());
        writer.sg().commit();
        writer_session->nonsync_transact_notify(writer.version());
        LocalFile late(paths[2]);
        std::unique_ptr<Session> late_session = sessions.bind(late);
        for (Session* session : {writer_session.get(), bound_session.get(), late_session.get()}) {
            if (const std::string failed = sessions.sync(*session); !failed.empty())
                return failed;
        }
        for (LocalFile* file : {&writer, &bound, &late})
            seen.push_back(file->contents());
    }
    for (const std::string& path : paths)
        seen.push_back(LocalFile(path).contents());
    contents = seen[0];
    for (size_t i = 1; i < seen.size(); ++i) {
        if (seen[i] != seen[0])
            return "file " + std::to_string(i % 3) + (i < 3 ? "" : " opened again") + " differs:\n" + seen[0] +
                   "---\n" + seen[i];
    }
    return "";
}

} // namespace

// Writes that keep an object's "!OID" or key as it is reach every file as the
// nothing they are, and the path goes on.
TEST(SyncServerMergeConcurrent, WritesThatKeepAnIdentityReachEveryFile)
{
    std::string contents;
    const std::string failed = converge_after(
        [](Group& g) {
            TableRef note = g.get_table_by_name("class_Note");
            TableRef counter = g.get_table_by_name("class_Counter");
            TableRef item = g.get_table_by_name("class_Item");
            for (TableRef table : {note, counter}) {
                const size_t oid = table->get_column_index(object_id_column_name);
                table->set_int(oid, 0, table->get_int(oid, 0));
                table->add_int(oid, 0, 0);
            }
            const size_t name = counter->get_column_index("name");
            counter->set_string(name, 1, std::string(counter->get_string(name, 1)));
            item->set_int(item->get_column_index("id"), 0, 1);
            item->add_int(item->get_column_index("id"), 0, 0);
            // And what follows them.
            note->set_int(note->get_column_index("n"), 0, 42);
            counter->add_int(counter->get_column_index("count"), 0, 3);
        },
        contents);
    ASSERT_EQ(failed, "");
    EXPECT_NE(contents.find("n=42"), std::string::npos) << contents;
    EXPECT_NE(contents.find("count=3 name='a'"), std::string::npos) << contents;
}

// In the transaction that creates the objects, a list column put in front of
// the key column moves it; a write that would then change a key is refused
// before the cell changes, and the writer that goes on and commits holds what
// every other file holds.
TEST(SyncServerMergeConcurrent, KeyBehindAListColumnPutInFrontStays)
{
    std::string refusal;
    std::string contents;
    const std::string failed = converge_after(
        [&](Group& g) {
            TableRef keyed = create_table_with_primary_key(g, "class_Keyed", type_Int, "id");
            TableInfoCache cache(g);
            for (int64_t key : {5, 6, 20})
                create_object_with_primary_key(cache, *keyed, util::Optional<int64_t>(key));
            DescriptorRef list;
            keyed->get_descriptor()->insert_column(0, type_Table, "tags", &list);
            list->add_column(type_Int, array_value_column_name);
            refusal = test::message_of<TransformError>([&] { keyed->set_int(1, 0, 7); });
        },
        contents);
    EXPECT_EQ(refusal,
              "Cannot change the primary key of object {0000-0005} of class 'Keyed' (key 5) in a synchronized file");
    ASSERT_EQ(failed, "");
    EXPECT_NE(contents.find("class_Keyed id:0 tags:5\n"
                            "  {0000-0005} id=5 tags=[]\n"
                            "  {0000-0006} id=6 tags=[]\n"
                            "  {0000-0014} id=20 tags=[]\n"),
              std::string::npos)
        << contents;
}

// Three files that open the same schema, nothing else: each of them adds the
// same tables and columns before the others' reach it.
TEST(SyncServerMergeConcurrent, ThreeFilesOpeningOneSchemaConverge)
{
    TestServer server(server_config());
    RunningClient running;
    Dir dir;
    std::vector<std::unique_ptr<LocalFile>> files;
    Sessions sessions(running.client, server.port(), "/schema");
    std::vector<std::unique_ptr<Session>> online;
    for (int i = 0; i < 3; ++i) {
        files.push_back(std::make_unique<LocalFile>(dir.path + "/" + std::to_string(i) + ".ombix"));
        make_schema(files.back()->sg().begin_write());
        files.back()->sg().commit();
    }
    // Every file's schema reaches the server before any file downloads.
    for (auto& file : files) {
        std::unique_ptr<Session> session = sessions.bind(*file);
        ASSERT_EQ(sessions.sync(*session), "");
    }
    for (auto& file : files)
        online.push_back(sessions.bind(*file));
    for (auto& session : online)
        ASSERT_EQ(sessions.sync(*session), "");
    const std::string expected = files[0]->contents();
    EXPECT_NE(expected.find("class_Item"), std::string::npos);
    for (auto& file : files)
        EXPECT_EQ(file->contents(), expected);
}

TEST(SyncServerMergeConcurrent, RandomEditsOfThreeToFiveFilesConverge)
{
    // Durability is not what this compares.
    disable_sync_to_disk();
    // A run that fails is replayed with OMBIX_SEED, but for its last part.
    const uint64_t first = test::test_seed();
    const char* env = std::getenv("OMBIX_SYNC_SEEDS");
#ifdef NDEBUG
    const uint64_t default_seeds = 2;
#else
    const uint64_t default_seeds = 1;
#endif
    const uint64_t num_seeds = env && *env ? std::strtoull(env, nullptr, 10) : default_seeds;
    TestServer server(server_config());
    size_t failures = 0;
    for (size_t num_clients = 3; num_clients <= 5; ++num_clients) {
        for (uint64_t seed = first; seed < first + num_seeds && failures < 3; ++seed) {
            std::string failed;
            try {
                failed = run_seed(server, seed, num_clients, 80, 20);
            }
            catch (const std::exception& e) {
                failed = e.what();
            }
            if (!failed.empty()) {
                ++failures;
                ADD_FAILURE() << num_clients << " files, seed " << seed << ": " << failed;
            }
        }
    }
}

// One file edits offline while the others edit, sync and erase what it links
// to, then comes back: its upload meets a long history whose erasures remove
// its new list elements on both sides.
TEST(SyncServerMergeConcurrent, AFileReturningAfterTheOthersConverges)
{
    disable_sync_to_disk();
    const uint64_t first = test::test_seed();
    TestServer server(server_config());
    size_t failures = 0;
    for (uint64_t seed = first; seed < first + 3 && failures < 3; ++seed) {
        std::string failed;
        try {
            failed = run_seed(server, seed, 4, 160, 10, true);
        }
        catch (const std::exception& e) {
            failed = e.what();
        }
        if (!failed.empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << ": " << failed;
        }
    }
}

} // namespace test_sync_server_merge
