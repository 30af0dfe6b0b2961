// Queries of the objects linking to one object, in a chat's shape: 200
// conversations holding lists of their 100,000 messages, each message also
// linking to its conversation. Through the list: the conversation whose
// `messages` list holds a message (a query of the conversations that link to
// it); through the link: the 500 messages of a conversation (a query of the
// messages that link to it), counted and listed.
//
// Beside SQLite on the same rows as an app would keep them there: a join table
// (conversation_id, message_id) indexed on message_id for the list, and the
// messages' conversation_id indexed for the link (WAL, prepared statements,
// the file already read).

#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

using namespace ombix;

namespace {

constexpr size_t conversations = 200;
constexpr size_t messages = 100000;
constexpr size_t per_conversation = messages / conversations;

enum { c_title, c_messages };
enum { m_text, m_conversation };

struct Chat {
    bench::TempDir dir;
    std::unique_ptr<Group> group;
    TableRef convs, msgs;
    bench::SqliteDb db{dir.path() + "/chat.db"};

    Chat()
    {
        group = std::make_unique<Group>(dir.path() + "/chat.ombix", nullptr, Group::mode_ReadWrite);
        convs = group->add_table("class_Conversation");
        msgs = group->add_table("class_Message");
        convs->add_column(type_String, "title");
        convs->add_column_link(type_LinkList, "messages", *msgs, link_Weak);
        msgs->add_column(type_String, "text");
        msgs->add_column_link(type_Link, "conversation", *convs, link_Weak);
        convs->insert_empty_row(0, conversations);
        for (size_t c = 0; c < conversations; ++c)
            convs->set_string(c_title, c, "conversation " + std::to_string(c));
        msgs->insert_empty_row(0, messages);
        for (size_t m = 0; m < messages; ++m) {
            const size_t c = m % conversations;
            msgs->set_string(m_text, m, "message " + std::to_string(m));
            msgs->set_link(m_conversation, m, c);
            LinkViewRef list = convs->get_linklist(c_messages, c);
            list->insert(list->size(), m);
        }

        db.exec("CREATE TABLE conversations (id INTEGER PRIMARY KEY, title TEXT NOT NULL)");
        db.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY, text TEXT NOT NULL, conversation_id INTEGER)");
        db.exec("CREATE TABLE conversation_messages (conversation_id INTEGER NOT NULL, message_id INTEGER NOT NULL)");
        db.insert_rows("INSERT INTO conversations (id, title) VALUES (?, ?)", conversations,
                       [](bench::Statement& insert, size_t c) {
                           insert.bind(1, int64_t(c)).bind(2, std::string_view("conversation"));
                       });
        db.insert_rows("INSERT INTO messages (id, text, conversation_id) VALUES (?, ?, ?)", messages,
                       [](bench::Statement& insert, size_t m) {
                           insert.bind(1, int64_t(m)).bind(2, std::string_view("message"));
                           insert.bind(3, int64_t(m % conversations));
                       });
        db.insert_rows("INSERT INTO conversation_messages (conversation_id, message_id) VALUES (?, ?)", messages,
                       [](bench::Statement& insert, size_t m) {
                           insert.bind(1, int64_t(m % conversations)).bind(2, int64_t(m));
                       });
        db.exec("CREATE INDEX messages_conversation ON messages (conversation_id)");
        db.exec("CREATE INDEX conversation_messages_message ON conversation_messages (message_id)");
        db.exec("ANALYZE");
    }
};

Chat& chat()
{
    static Chat made;
    return made;
}

/// The conversation whose list holds a message.
void BM_list_ombix(benchmark::State& state)
{
    Chat& c = chat();
    std::mt19937_64 rng(7);
    for (auto _ : state) {
        const size_t m = rng() % messages;
        const size_t found = Query(*c.convs).links_to(c_messages, RowAccessor(*c.msgs, m)).find();
        if (found != m % conversations)
            throw std::runtime_error("the query did not find the message's conversation");
    }
}

void BM_list_sqlite(benchmark::State& state)
{
    Chat& c = chat();
    std::mt19937_64 rng(7);
    bench::Statement find = c.db.prepare("SELECT conversation_id FROM conversation_messages WHERE message_id = ?");
    for (auto _ : state) {
        const size_t m = rng() % messages;
        find.bind(1, int64_t(m));
        if (size_t(find.scalar()) != m % conversations)
            throw std::runtime_error("the query did not find the message's conversation");
    }
}

/// The rows of a conversation's messages, listed.
void BM_link_ombix(benchmark::State& state)
{
    Chat& c = chat();
    std::mt19937_64 rng(7);
    Column<int64_t> rows(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
    for (auto _ : state) {
        rows.clear(rows.size(), false);
        Query(*c.msgs).links_to(m_conversation, RowAccessor(*c.convs, rng() % conversations)).find_all(rows);
        if (rows.size() != per_conversation)
            throw std::runtime_error("the query did not find the conversation's messages");
    }
    rows.destroy();
}

void BM_link_sqlite(benchmark::State& state)
{
    Chat& c = chat();
    std::mt19937_64 rng(7);
    bench::Statement find = c.db.prepare("SELECT id FROM messages WHERE conversation_id = ?");
    for (auto _ : state) {
        find.bind(1, int64_t(rng() % conversations));
        size_t found = 0;
        while (find.step())
            ++found;
        find.reset();
        if (found != per_conversation)
            throw std::runtime_error("the query did not find the conversation's messages");
    }
}

} // namespace

BENCHMARK(BM_list_ombix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_list_sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_link_ombix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_link_sqlite)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
