// Synchronised files of a chat application whose sessions are interrupted:
// the server away when the writes are made and again in the middle of the
// upload, a token that comes late or never, the file closed and the sync
// manager reset in the middle of a transfer, a log-out during an upload.
// Every client and the server end with the same content, each change applied
// once, and nothing is left waiting. The server sits behind a loopback relay
// that takes it away and gives it back with everything it holds.

#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/client/protocol_error.hpp"
#include "sync/object.hpp"
#include "sync/test_server/test_server.hpp"
#include "test/support/loopback_listener.hpp"
#include "test/support/loopback_proxy.hpp"
#include "test/support/program_started_again.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include "core/group/group.hpp"
#include "core/util/error_category.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>

using namespace ombix;
using namespace std::chrono_literals;
using T = PropertyType;

namespace test_sync_session_interruptions {
namespace {

const std::string token = "chat-token";

// A chat: conversations holding lists of their messages, each message
// linking back to its conversation.
Schema chat_schema()
{
    return Schema{ObjectSchema("Conversation", {{"id", T::String, true},
                                                Property("messages", T::Object | T::Array, "Message")}),
                  ObjectSchema("Message", {{"uid", T::String}, Property("conversation", T::Object | T::Nullable,
                                                                         "Conversation")})};
}

// What a file holds, in a form two files can be compared by: each
// conversation's list of message uids in order, and each message's
// conversation.
struct ChatContent {
    std::map<std::string, std::vector<std::string>> lists;
    std::map<std::string, std::string> message_conversation;
    size_t message_rows = 0;
    friend std::ostream& operator<<(std::ostream& out, const ChatContent& c)
    {
        out << c.message_rows << " messages;";
        for (const auto& [id, list] : c.lists) {
            out << " " << id << ": " << list.size();
            for (size_t i = 0; i < list.size() && i < 5; ++i)
                out << " " << list[i];
        }
        size_t unlinked = 0;
        for (const auto& [uid, conversation] : c.message_conversation)
            unlinked += conversation.empty();
        return out << "; " << unlinked << " without a conversation";
    }
    bool operator==(const ChatContent& o) const
    {
        return lists == o.lists && message_conversation == o.message_conversation && message_rows == o.message_rows;
    }
};

// What a file holds is whole transactions: every listed message links to
// the conversation that lists it, and no message is left out of a list.
bool is_whole(const ChatContent& c)
{
    size_t listed = 0;
    for (const auto& [id, list] : c.lists) {
        listed += list.size();
        for (const std::string& uid : list) {
            const auto found = c.message_conversation.find(uid);
            if (found == c.message_conversation.end() || found->second != id)
                return false;
        }
    }
    return listed == c.message_rows && c.message_conversation.size() == c.message_rows;
}

// The clients of a chat server at `m_url`, their files in `m_files`.
class ChatClients : public test::SyncManagerTest {
protected:
    std::string m_url;
    std::string m_files = m_dir.path();
    std::mutex m_mutex;
    /// The fatal errors the application heard, and their codes.
    std::vector<std::string> m_errors;
    std::vector<std::error_code> m_error_codes;

    ChatClients()
    {
        configure(SyncManager::MetadataMode::Disabled);
        manager().set_log_level(util::Logger::Level::fatal);
    }
    ~ChatClients() override
    {
        manager().reset();
    }

    Ombix::Config config_for(const std::string& file, std::optional<std::string> server_url = {})
    {
        const std::string url = server_url.value_or(m_url);
        auto user = manager().get_user({"alice", m_url}, "refresh-token");
        auto sync_config = std::make_shared<SyncConfig>(user, url);
        sync_config->bind_session_handler = [url](const std::string&, const SyncConfig&,
                                                  std::shared_ptr<SyncSession> session) {
            session->refresh_access_token(token, url);
        };
        // A refused connection is told too, as an error the session recovers from.
        sync_config->error_handler = [this](std::shared_ptr<SyncSession>, SyncError error) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (error.is_fatal) {
                m_errors.push_back(error.message);
                m_error_codes.push_back(error.error_code);
            }
        };
        Ombix::Config config;
        config.path = m_files + "/" + file;
        config.schema_mode = SchemaMode::AdditiveOnly;
        config.schema_version = 1;
        config.schema = chat_schema();
        config.sync_config = std::move(sync_config);
        return config;
    }

    /// A client that starts afresh (file `file`) downloads the server's chat:
    /// `conversation` lists `messages` messages, and the whole chat equals
    /// what `other` holds.
    void expect_fresh_client_matches(SharedOmbix& other, const std::string& conversation, size_t messages,
                                     const std::string& file = "fresh.ombix")
    {
        SharedOmbix fresh = Ombix::get_shared_ombix(config_for(file));
        ASSERT_TRUE(settle(fresh, 60s));
        EXPECT_EQ(content(fresh).lists.at(conversation).size(), messages);
        EXPECT_EQ(content(fresh), content(other));
    }

    /// Appends `count` messages to conversation `conversation` in one
    /// transaction; their uids are `prefix` and a number from `first`.
    static void send(SharedOmbix& ombix, const std::string& conversation, const std::string& prefix, size_t first,
                     size_t count)
    {
        ombix->begin_transaction();
        Group& g = ombix->read_group();
        TableRef convs = ObjectStore::table_for_object_type(g, "Conversation");
        TableRef msgs = ObjectStore::table_for_object_type(g, "Message");
        sync::TableInfoCache cache(g);
        const size_t c = sync::create_object_with_primary_key(cache, *convs, StringData(conversation));
        LinkViewRef list = convs->get_linklist(convs->get_column_index("messages"), c);
        const size_t uid = msgs->get_column_index("uid"), link = msgs->get_column_index("conversation");
        for (size_t i = first; i < first + count; ++i) {
            const size_t m = sync::create_object(cache, *msgs);
            msgs->set_string(uid, m, prefix + std::to_string(i));
            msgs->set_link(link, m, c);
            list->insert(list->size(), m);
        }
        ombix->commit_transaction();
    }

    static ChatContent content(SharedOmbix& ombix)
    {
        ombix->refresh();
        ChatContent out;
        Group& g = ombix->read_group();
        TableRef convs = ObjectStore::table_for_object_type(g, "Conversation");
        TableRef msgs = ObjectStore::table_for_object_type(g, "Message");
        const size_t id = convs->get_column_index("id"), list_col = convs->get_column_index("messages");
        const size_t uid = msgs->get_column_index("uid"), link = msgs->get_column_index("conversation");
        for (size_t c = 0; c < convs->size(); ++c) {
            std::vector<std::string>& list = out.lists[std::string(convs->get_string(id, c))];
            LinkViewRef lv = convs->get_linklist(list_col, c);
            for (size_t i = 0; i < lv->size(); ++i)
                list.emplace_back(msgs->get_string(uid, lv->get(i)));
        }
        out.message_rows = msgs->size();
        for (size_t m = 0; m < msgs->size(); ++m) {
            std::string& conversation = out.message_conversation[std::string(msgs->get_string(uid, m))];
            if (!msgs->is_null_link(link, m))
                conversation = convs->get_string(id, msgs->get_link(link, m));
        }
        return out;
    }

    /// Waits (bounded) until the file's session has uploaded every commit
    /// made so far and downloaded everything the server has.
    static bool settle(SharedOmbix& ombix, std::chrono::seconds limit)
    {
        std::shared_ptr<SyncSession> session = SyncManager::shared().find_live_session(ombix->config().path);
        if (!session)
            return false;
        if (!test::wait_for_outstanding_uploads(*session, limit))
            return false;
        auto downloaded = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> result = downloaded->get_future();
        session->wait_for_download_completion([downloaded](std::error_code ec) { downloaded->set_value(ec); });
        return result.wait_for(limit) == std::future_status::ready && !result.get();
    }
};

class SyncInterruptions : public ChatClients {
protected:
    sync::TestServer m_server{server_config()};
    test::LoopbackProxy m_proxy{m_server.port()};

    static sync::TestServer::Config server_config()
    {
        sync::TestServer::Config config;
        config.settings.tokens = {token};
        return config;
    }

    SyncInterruptions()
    {
        m_url = "ombix://127.0.0.1:" + std::to_string(m_proxy.port()) + "/chat";
    }
    // The sessions end before the proxy's port is closed: one still trying it
    // could reach the next test's proxy on the same port and upload there.
    ~SyncInterruptions() override
    {
        manager().reset();
    }
};

// Three clients write while the server is down, one of them a single
// transaction of 10,000 messages; the server comes back, goes away again
// part way through the uploads, and comes back for good. Every client, and
// a fresh one that downloads the server's history, end with the same
// conversations, every message there once.
TEST_F(SyncInterruptions, WritesMadeWhileTheServerIsAwayConvergeOnceItIsBack)
{
    m_proxy.down();
    SharedOmbix a = Ombix::get_shared_ombix(config_for("a.ombix"));
    SharedOmbix b = Ombix::get_shared_ombix(config_for("b.ombix"));
    SharedOmbix c = Ombix::get_shared_ombix(config_for("c.ombix"));

    send(a, "general", "a", 0, 10000);
    for (size_t i = 0; i < 20; ++i)
        send(b, i % 10 ? "b-only" : "general", "b", i * 50, 50);
    for (size_t i = 0; i < 3; ++i)
        send(c, "general", "c", i * 10, 10);
    std::this_thread::sleep_for(1500ms);

    // Back, then away again once some of the uploads have gone through.
    m_proxy.up(100 * 1024);
    for (int i = 0; i < 2000 && m_proxy.is_up(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(m_proxy.is_up());
    send(c, "general", "c", 30, 10);
    std::this_thread::sleep_for(500ms);
    m_proxy.up();

    for (SharedOmbix* ombix : {&a, &b, &c})
        ASSERT_TRUE(settle(*ombix, 60s)) << ombix->get()->config().path;
    // Each has uploaded everything before the others' last downloads.
    for (SharedOmbix* ombix : {&a, &b, &c})
        ASSERT_TRUE(settle(*ombix, 60s)) << ombix->get()->config().path;

    SharedOmbix fresh = Ombix::get_shared_ombix(config_for("fresh.ombix"));
    ASSERT_TRUE(settle(fresh, 60s));
    const ChatContent expected = content(fresh);
    EXPECT_EQ(expected.message_rows, 10000u + 1000u + 40u);
    EXPECT_EQ(expected.message_conversation.size(), expected.message_rows);
    EXPECT_EQ(expected.lists.at("general").size(), 10000u + 100u + 40u);
    EXPECT_EQ(expected.lists.at("b-only").size(), 900u);
    for (SharedOmbix* ombix : {&a, &b, &c})
        EXPECT_TRUE(content(*ombix) == expected);
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}


// The server goes away in the middle of a client's download and comes
// back: the client takes up the download where it stopped and ends with
// what the writer has.
TEST_F(SyncInterruptions, ADownloadCutOffPartWayIsTakenUpAgain)
{
    SharedOmbix writer = Ombix::get_shared_ombix(config_for("writer.ombix"));
    for (size_t i = 0; i < 10; ++i)
        send(writer, "general", "w", i * 1000, 1000);
    ASSERT_TRUE(settle(writer, 30s));

    // A DOWNLOAD for each changeset: the cut, half way through, falls after
    // some are integrated.
    sync::TestServerSettings settings = m_server.settings();
    settings.max_download_body_size = 1;
    m_server.set_settings(settings);
    const uint64_t before = m_proxy.bytes_carried();
    {
        SharedOmbix whole = Ombix::get_shared_ombix(config_for("whole.ombix"));
        ASSERT_TRUE(settle(whole, 30s));
    }
    m_proxy.up((m_proxy.bytes_carried() - before) / 2);
    SharedOmbix reader = Ombix::get_shared_ombix(config_for("reader.ombix"));
    for (int i = 0; i < 2000 && m_proxy.is_up(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(m_proxy.is_up());
    // What arrived before the cut is integrated a moment later.
    std::this_thread::sleep_for(500ms);
    const ChatContent cut = content(reader);
    EXPECT_TRUE(is_whole(cut));
    EXPECT_GT(cut.message_rows, 0u);
    EXPECT_LT(cut.message_rows, 10000u);
    m_proxy.up();
    ASSERT_TRUE(settle(reader, 30s));
    EXPECT_EQ(content(reader), content(writer));
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

// The session starts before its user's token is known: the writes made
// meanwhile wait, and go up once the token arrives. A token that never
// arrives leaves nothing waiting when the file closes, and one that arrives
// after the sync manager has been reset does nothing.
TEST_F(SyncInterruptions, WritesMadeBeforeTheTokenGoUpOnceItArrives)
{
    std::mutex asked_mutex;
    std::vector<std::shared_ptr<SyncSession>> asked;
    Ombix::Config late = config_for("late.ombix");
    late.sync_config->bind_session_handler = [&](const std::string&, const SyncConfig&,
                                                 std::shared_ptr<SyncSession> session) {
        std::lock_guard<std::mutex> lock(asked_mutex);
        asked.push_back(std::move(session));
    };
    SharedOmbix a = Ombix::get_shared_ombix(late);
    for (size_t i = 0; i < 5; ++i)
        send(a, "general", "a", i * 100, 100);
    std::shared_ptr<SyncSession> session = manager().find_live_session(a->config().path);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->state(), SyncSession::PublicState::WaitingForAccessToken);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(m_server.history("/chat").empty());

    std::thread([&] {
        std::lock_guard<std::mutex> lock(asked_mutex);
        ASSERT_EQ(asked.size(), 1u);
        asked[0]->refresh_access_token(token, m_url);
    }).join();
    ASSERT_TRUE(settle(a, 30s));
    ASSERT_NO_FATAL_FAILURE(expect_fresh_client_matches(a, "general", 500u));
}

// The server finds the token expired once the session has bound and
// uploaded; the new one comes a while later, from another thread, and the
// writes made meanwhile go up with it.
TEST_F(SyncInterruptions, WritesMadeWhileAnExpiredTokenIsRefreshedGoUpWithTheNewOne)
{
    std::mutex asked_mutex;
    std::vector<std::shared_ptr<SyncSession>> asked;
    Ombix::Config late = config_for("late.ombix");
    late.sync_config->bind_session_handler = [&](const std::string&, const SyncConfig&,
                                                 std::shared_ptr<SyncSession> session) {
        std::lock_guard<std::mutex> lock(asked_mutex);
        if (asked.empty())
            session->refresh_access_token(token, m_url);
        asked.push_back(std::move(session));
    };
    SharedOmbix a = Ombix::get_shared_ombix(late);
    send(a, "general", "a", 0, 100);
    ASSERT_TRUE(settle(a, 30s));

    sync::TestServerSettings settings = m_server.settings();
    sync::TestServerFault expired;
    expired.kind = sync::TestServerFault::Kind::session_error;
    expired.trigger = sync::TestServerFault::Trigger::upload;
    expired.error_code = int(sync::ProtocolError::token_expired);
    expired.try_again = true;
    settings.faults = {expired};
    m_server.set_settings(settings);
    send(a, "general", "a", 100, 100);
    std::shared_ptr<SyncSession> session = manager().find_live_session(a->config().path);
    for (int i = 0; i < 2000 && session->state() != SyncSession::PublicState::WaitingForAccessToken; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(session->state(), SyncSession::PublicState::WaitingForAccessToken);
    for (size_t i = 2; i < 5; ++i)
        send(a, "general", "a", i * 100, 100);
    std::this_thread::sleep_for(200ms);
    std::thread([&] {
        std::lock_guard<std::mutex> lock(asked_mutex);
        ASSERT_EQ(asked.size(), 2u);
        asked[1]->refresh_access_token(token, m_url);
    }).join();

    ASSERT_TRUE(settle(a, 30s));
    ASSERT_NO_FATAL_FAILURE(expect_fresh_client_matches(a, "general", 500u));
}

TEST_F(SyncInterruptions, ATokenThatNeverArrivesLeavesNothingWaiting)
{
    std::vector<std::shared_ptr<SyncSession>> asked;
    Ombix::Config never = config_for("never.ombix");
    never.sync_config->bind_session_handler = [&](const std::string&, const SyncConfig&,
                                                  std::shared_ptr<SyncSession> session) {
        asked.push_back(std::move(session));
    };
    auto download = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> downloaded = download->get_future();
    {
        SharedOmbix a = Ombix::get_shared_ombix(never);
        send(a, "general", "a", 0, 10);
        manager().find_live_session(a->config().path)->wait_for_download_completion(
            [download](std::error_code ec) { download->set_value(ec); });
        a->close();
    }
    ASSERT_EQ(downloaded.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(downloaded.get().value(), ECANCELED);
    manager().reset();
    ASSERT_EQ(asked.size(), 1u);
    // The token arrives after all: the client it would have used is gone.
    asked[0]->refresh_access_token(token, m_url);
    EXPECT_TRUE(m_server.history("/chat").empty());
}

// The token function fails while nobody can mend it at once (the
// authentication service is down): it throws at the open, which the open
// throws again, or gives nothing, at the open or once the server finds the
// token expired. The application mends it and opens the file again, on the
// default stop policy, whose close would wait for the token to upload: the
// reopened file asks for a token again and syncs what was written before and
// after.
// A suite of its own, so that it runs in a process of its own: the sessions it
// starts and ends leave thread stacks whose addresses a later forked child's
// file mappings may take, which the address sanitizer then misreads as stacks.
using SyncTokenFunctionReopen = SyncInterruptions;

TEST_F(SyncTokenFunctionReopen, AFileOpenedAgainAfterItsTokenFunctionFailedSyncs)
{
    enum class Failure { thrown_at_open, nothing_at_open, nothing_after_expiry };
    const struct {
        const char* file;
        Failure failure;
        size_t messages;
        int requests;
    } cases[] = {
        {"thrown.ombix", Failure::thrown_at_open, 10, 2},
        {"nothing.ombix", Failure::nothing_at_open, 20, 2},
        {"expired.ombix", Failure::nothing_after_expiry, 30, 3},
    };
    size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::atomic<bool> mended{false};
        std::atomic<int> requests{0};
        Ombix::Config config = config_for(c.file);
        ASSERT_EQ(config.sync_config->stop_policy, SyncSessionStopPolicy::CloseAfterUpload);
        config.sync_config->bind_session_handler = [&, url = m_url](const std::string&, const SyncConfig&,
                                                                    std::shared_ptr<SyncSession> session) {
            const int request = ++requests;
            if (mended || (c.failure == Failure::nothing_after_expiry && request == 1))
                session->refresh_access_token(token, url);
            else if (c.failure == Failure::thrown_at_open)
                throw std::runtime_error("the authentication service is down");
        };
        if (c.failure == Failure::thrown_at_open) {
            EXPECT_THROW(Ombix::get_shared_ombix(config), std::runtime_error);
        }
        else {
            SharedOmbix a = Ombix::get_shared_ombix(config);
            send(a, c.file, "a", 0, 10);
            if (c.failure == Failure::nothing_after_expiry) {
                ASSERT_TRUE(settle(a, 30s));
                sync::TestServerSettings settings = m_server.settings();
                sync::TestServerFault expired;
                expired.kind = sync::TestServerFault::Kind::session_error;
                expired.trigger = sync::TestServerFault::Trigger::upload;
                expired.error_code = int(sync::ProtocolError::token_expired);
                expired.try_again = true;
                settings.faults = {expired};
                m_server.set_settings(settings);
                send(a, c.file, "a", 10, 10);
                for (int i = 0; i < 2000 && requests < 2; ++i)
                    std::this_thread::sleep_for(5ms);
                ASSERT_EQ(requests, 2);
            }
            a->close();
        }
        mended = true;
        SharedOmbix b = Ombix::get_shared_ombix(config);
        send(b, c.file, "b", 0, 10);
        ASSERT_TRUE(settle(b, 20s));
        EXPECT_EQ(requests, c.requests);
        total += c.messages;
        EXPECT_EQ(content(b).lists.at(c.file).size(), c.messages);
        b->close();
    }
    SharedOmbix fresh = Ombix::get_shared_ombix(config_for("fresh.ombix"));
    ASSERT_TRUE(settle(fresh, 30s));
    EXPECT_EQ(content(fresh).message_rows, total);
}


/// Runs `f`, failing the whole run when it takes more than `limit`: a hang
/// would otherwise leave nothing to report.
template <class F>
void within(std::chrono::seconds limit, const char* what, F f)
{
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread watchdog([&, limit] {
        if (returned.wait_for(limit) != std::future_status::ready) {
            fprintf(stderr, "%s did not return within %d seconds\n", what, int(limit.count()));
            std::abort();
        }
    });
    f();
    done.set_value();
    watchdog.join();
}

// A session that stays open after its file closes, held by the application
// (as the bind-session handler handed it over) past the sync manager's reset:
// it lets go of the client's session with the client, and a token or a
// revive that comes later does nothing.
TEST_F(SyncInterruptions, ASessionHeldPastAResetLetsGoOfItsClientWithIt)
{
    std::shared_ptr<SyncSession> held;
    Ombix::Config config = config_for("held.ombix");
    config.sync_config->stop_policy = SyncSessionStopPolicy::StayOpen;
    config.sync_config->bind_session_handler = [&](const std::string&, const SyncConfig&,
                                                   std::shared_ptr<SyncSession> session) {
        held = session;
        session->refresh_access_token(token, m_url);
    };
    {
        SharedOmbix a = Ombix::get_shared_ombix(config);
        send(a, "general", "a", 0, 10);
        ASSERT_TRUE(settle(a, 30s));
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state(), SyncSession::PublicState::Active);
    manager().reset();
    EXPECT_EQ(held->state(), SyncSession::PublicState::Inactive);
    held->refresh_access_token(token, m_url);
    held->revive();
    EXPECT_EQ(held->state(), SyncSession::PublicState::Inactive);
    held.reset();
}

// The application closes its file and the process resets its sync manager
// while the session connects, uploads or downloads: every wait is answered,
// the reset returns at once, and the file opened again by a new manager
// finishes the work, each message on the server once.
TEST_F(SyncInterruptions, ClosingAndResettingMidTransferLosesAndRepeatsNothing)
{
    enum class Phase { connecting, uploading, downloading };
    for (Phase phase : {Phase::connecting, Phase::uploading, Phase::downloading}) {
        SCOPED_TRACE(int(phase));
        const std::string name = "p" + std::to_string(int(phase));
        const std::string conversation = "c" + std::to_string(int(phase));
        // A listener that never accepts: the connection is made by the
        // kernel, and its handshake is never answered.
        std::optional<test::LoopbackListener> black_hole;
        auto download = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> downloaded = download->get_future();
        {
            if (phase == Phase::downloading) {
                SharedOmbix writer = Ombix::get_shared_ombix(config_for(name + "-writer.ombix"));
                send(writer, conversation, name + "w", 0, 10000);
                ASSERT_TRUE(settle(writer, 30s));
            }
            if (phase == Phase::connecting)
                black_hole.emplace();
            Ombix::Config config =
                phase == Phase::connecting
                    ? config_for(name + ".ombix", "ombix://127.0.0.1:" + std::to_string(black_hole->port()) + "/chat")
                    : config_for(name + ".ombix");
            SharedOmbix ombix = Ombix::get_shared_ombix(config);
            if (phase != Phase::downloading)
                send(ombix, conversation, name + "a", 0, 10000);
            std::shared_ptr<SyncSession> session = manager().find_live_session(ombix->config().path);
            session->wait_for_download_completion([download](std::error_code ec) { download->set_value(ec); });
            if (phase == Phase::uploading) {
                for (int i = 0; i < 3000 && m_proxy.bytes_to_server() < 100 * 1024; ++i)
                    std::this_thread::sleep_for(1ms);
                ASSERT_GE(m_proxy.bytes_to_server(), 100 * 1024u);
            }
            else if (phase == Phase::downloading) {
                auto partly = std::make_shared<std::promise<void>>();
                auto heard = std::make_shared<std::atomic<bool>>(false);
                session->add_progress_notification(
                    [partly, heard](uint64_t transferred, uint64_t transferable) {
                        if (transferred > 0 && transferred < transferable && !heard->exchange(true))
                            partly->set_value();
                    },
                    ProgressDirection::Download, true);
                ASSERT_EQ(partly->get_future().wait_for(10s), std::future_status::ready);
            }
            within(10s, "closing", [&] { ombix->close(); });
        }
        ASSERT_EQ(downloaded.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(downloaded.get().value(), ECANCELED);
        within(10s, "the reset", [&] { manager().reset(); });
        black_hole.reset();

        configure(SyncManager::MetadataMode::Disabled);
        manager().set_log_level(util::Logger::Level::fatal);
        SharedOmbix again = Ombix::get_shared_ombix(config_for(name + ".ombix"));
        ASSERT_TRUE(settle(again, 60s));
        ASSERT_NO_FATAL_FAILURE(expect_fresh_client_matches(again, conversation, 10000u, name + "-fresh.ombix"));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

// The user logs out while a session uploads, and back in: the session goes
// on where it stopped and the server ends with every message once.
TEST_F(SyncInterruptions, LoggingOutMidUploadAndBackInUploadsEverythingOnce)
{
    SharedOmbix a = Ombix::get_shared_ombix(config_for("a.ombix"));
    send(a, "general", "a", 0, 10000);
    for (int i = 0; i < 3000 && m_proxy.bytes_to_server() < 100 * 1024; ++i)
        std::this_thread::sleep_for(1ms);
    std::shared_ptr<SyncUser> user = a->config().sync_config->user;
    user->log_out();
    send(a, "general", "a", 10000, 100);
    user->update_refresh_token("refresh-again");
    ASSERT_TRUE(settle(a, 60s));
    ASSERT_NO_FATAL_FAILURE(expect_fresh_client_matches(a, "general", 10100u));
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}


// A download that meets the process's file size limit (as a full disk, the
// write is refused) answers the wait with an error and tells the application
// so, fatally, by the system's "File too large", which says what to do; the
// file keeps whole transactions only, its own unsent messages among them, and
// once the limit is lifted a new session downloads the rest and uploads them.
// The limited client is a process of its own, so that the limit does not
// reach the server's files.
TEST_F(SyncInterruptions, ADownloadPastTheFileSizeLimitFailsCleanlyAndResumesLater)
{
    const ChatContent written = [&] {
        SharedOmbix writer = Ombix::get_shared_ombix(config_for("writer.ombix"));
        for (size_t i = 0; i < 10; ++i)
            send(writer, "general", "w", i * 1000, 1000);
        EXPECT_TRUE(settle(writer, 30s));
        return content(writer);
    }();
    {
        test::ChildProcess client = test::start_program_again(
            "SyncInterruptionsLimitedClient.*", m_dir.path() + " " + m_url);
        ASSERT_TRUE(test::passes(client));
    }
    SharedOmbix limited = Ombix::get_shared_ombix(config_for("limited.ombix"));
    const ChatContent after = content(limited);
    EXPECT_TRUE(is_whole(after));
    EXPECT_EQ(after.message_rows, written.message_rows + 5);
    for (const auto& [uid, conversation] : written.message_conversation)
        EXPECT_EQ(after.message_conversation.count(uid), 1u) << uid;
}

// The limited client of the test above, given its files' folder and the
// server's address; skipped when run on its own.
class SyncInterruptionsLimitedClient : public ChatClients {
protected:
    SyncInterruptionsLimitedClient()
    {
        if (const char* role = test::started_again_role()) {
            std::istringstream in(role);
            in >> m_files >> m_url;
        }
    }
};

TEST_F(SyncInterruptionsLimitedClient, DownloadsUntilTheLimitAndOnceItIsLifted)
{
    if (!test::started_again_role())
        GTEST_SKIP() << "started only by SyncInterruptions.ADownloadPastTheFileSizeLimitFailsCleanlyAndResumesLater";
    ::signal(SIGXFSZ, SIG_IGN);
    const std::string path = m_files + "/limited.ombix";
    {
        Ombix::Config plain = config_for("limited.ombix");
        plain.sync_config = nullptr;
        plain.force_sync_history = true;
        SharedOmbix local = Ombix::get_shared_ombix(plain);
        send(local, "general", "l", 0, 5);
        local->close();
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit lifted = limit;
    limit.rlim_cur = rlim_t(std::filesystem::file_size(path) + 64 * 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    {
        SharedOmbix limited = Ombix::get_shared_ombix(config_for("limited.ombix"));
        auto download = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> downloaded = download->get_future();
        manager().find_live_session(path)->wait_for_download_completion(
            [download](std::error_code ec) { download->set_value(ec); });
        ASSERT_EQ(downloaded.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(downloaded.get());
        std::lock_guard<std::mutex> lock(m_mutex);
        ASSERT_EQ(m_errors.size(), 1u);
        EXPECT_EQ(m_error_codes[0], util::system_error_code(EFBIG));
        limited->close();
    }
    manager().reset();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lifted), 0);
    configure(SyncManager::MetadataMode::Disabled);
    manager().set_log_level(util::Logger::Level::fatal);
    SharedOmbix again = Ombix::get_shared_ombix(config_for("limited.ombix"));
    const ChatContent before = content(again);
    EXPECT_TRUE(is_whole(before)) << before;
    EXPECT_LT(before.message_rows, 10000u + 5);
    EXPECT_EQ(before.message_conversation.count("l4"), 1u);
    ASSERT_TRUE(settle(again, 30s));
    const ChatContent after = content(again);
    EXPECT_TRUE(is_whole(after)) << after;
    // What the file kept of its own went up: a fresh client has it all.
    SharedOmbix fresh = Ombix::get_shared_ombix(config_for("after-limit.ombix"));
    ASSERT_TRUE(settle(fresh, 30s));
    EXPECT_EQ(content(fresh), after);
    fresh->close();
    again->close();
}

} // namespace
} // namespace test_sync_session_interruptions
