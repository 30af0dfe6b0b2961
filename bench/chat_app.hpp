// The chat app's data on ombix, shared by the chat benchmarks: 200
// conversations holding lists of their 100,000 messages, each message also
// linking to its conversation.
#ifndef OMBIX_BENCH_CHAT_APP_HPP
#define OMBIX_BENCH_CHAT_APP_HPP

#include "core/group/group.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <cstdint>
#include <string>

namespace bench {

// Opens a database with a two-type schema, fills it in one transaction, and adds single messages
// later. The constructor must run first, since it resolves the tables and column indices that both
// write paths use. The bulk fill manages its own transaction, while the single send works on a
// group handed in by the caller and leaves beginning and committing to them. Both stamp messages
// from one counter held in memory.
constexpr size_t conversations = 200;
constexpr size_t messages = 100000;

// The text depends on the index alone, so a row's content can be rebuilt without storing it: 7
// gives "message 7 about the plans for the weekend".
inline std::string message_text(size_t i)
{
    return "message " + std::to_string(i) + " about the plans for the weekend";
}

struct OmbixChat {
    using Group = ombix::Group;
    using LinkViewRef = ombix::LinkViewRef;
    using Table = ombix::Table;
    ombix::SharedOmbix ombix;
    // Declared after `ombix` so that they are destroyed before it, members being destroyed in
    // reverse order.
    ombix::TableRef convs, msgs;
    size_t c_title = 0, c_last = 0, c_unread = 0, c_messages = 0;
    size_t m_text = 0, m_sent = 0, m_read = 0, m_conv = 0;
    // Raised before each use, so the first stamp is 1; it starts at 0 in each new object, whatever
    // the file holds.
    int64_t clock = 0;

    explicit OmbixChat(const std::string& path)
    {
        using namespace ombix;
        Ombix::Config config;
        config.path = path;
        using T = PropertyType;
        config.schema = Schema{ObjectSchema("Conversation", {{"title", T::String},
                                                             {"lastActivity", T::Int},
                                                             {"unread", T::Int},
                                                             Property("messages", T::Object | T::Array, "Message")}),
                               ObjectSchema("Message", {{"text", T::String},
                                                        {"sent", T::Int},
                                                        {"read", T::Bool},
                                                        Property("conversation", T::Object | T::Nullable,
                                                                 "Conversation")})};
        config.schema_version = 1;
        ombix = Ombix::get_shared_ombix(config);
        convs = ObjectStore::table_for_object_type(ombix->read_group(), "Conversation");
        msgs = ObjectStore::table_for_object_type(ombix->read_group(), "Message");
        c_title = convs->get_column_index("title");
        c_last = convs->get_column_index("lastActivity");
        c_unread = convs->get_column_index("unread");
        c_messages = convs->get_column_index("messages");
        m_text = msgs->get_column_index("text");
        m_sent = msgs->get_column_index("sent");
        m_read = msgs->get_column_index("read");
        m_conv = msgs->get_column_index("conversation");
    }
    void import()
    {
        ombix->begin_transaction();
        convs->insert_empty_row(0, conversations);
        for (size_t c = 0; c < conversations; ++c)
            convs->set_string(c_title, c, "conversation " + std::to_string(c));
        msgs->insert_empty_row(0, messages);
        for (size_t m = 0; m < messages; ++m) {
            // Deals messages out in turn, 500 to each conversation: message 201 goes to
            // conversation 1, as the second entry of its list.
            const size_t c = m % conversations;
            msgs->set_string(m_text, m, message_text(m));
            msgs->set_int(m_sent, m, ++clock);
            msgs->set_link(m_conv, m, c);
            // The list and the link are separate columns, so both are written for each message.
            LinkViewRef list = convs->get_linklist(c_messages, c);
            list->insert(list->size(), m);
            convs->set_int(c_last, c, clock);
        }
        ombix->commit_transaction();
    }
    // The write of a send, on `g`'s tables.
    void write_message(Group& g, size_t c)
    {
        // Looked up in `g` rather than taken from `msgs`, which belongs to the group of `ombix`;
        // the cached column indices must hold for `g` too.
        Table& m = *g.get_table_by_name("class_Message");
        Table& cs = *g.get_table_by_name("class_Conversation");
        // Taken before the insert, so it is the new last row.
        const size_t row = m.size();
        m.insert_empty_row(row);
        m.set_string(m_text, row, message_text(row));
        m.set_int(m_sent, row, ++clock);
        m.set_link(m_conv, row, c);
        LinkViewRef list = cs.get_linklist(c_messages, c);
        list->insert(list->size(), row);
        cs.set_int(c_last, c, clock);
        cs.set_int(c_unread, c, cs.get_int(c_unread, c) + 1);
    }
};

} // namespace bench

#endif
