#include "object-store/src/sync/sync_metadata.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/client/protocol_error.hpp"
#include "test/support/fake_sync_client.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include "core/util/error_category.hpp"
#include "core/util/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace ombix;

namespace test_sync_session {

namespace {

using PS = SyncSession::PublicState;
using sync::ProtocolError;

const std::string url = "ombix://127.0.0.1/db";

std::error_code canceled()
{
    return util::system_error_code(ECANCELED);
}

// A session as the sync manager and an open database hold it, on a fake
// client, with the sync manager configured in a directory of its own.
struct Harness {
    Harness() { SyncManager::shared().reset(); }
    ~Harness()
    {
        reference.reset();
        session.reset();
        SyncManager::shared().reset();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    SyncManager& manager() { return SyncManager::shared(); }
    void configure(SyncManager::MetadataMode mode = SyncManager::MetadataMode::Plain)
    {
        manager().configure_storage(m_dir.path(), mode);
    }

    void make(SyncSessionStopPolicy policy = SyncSessionStopPolicy::CloseAfterUpload,
              SyncManager::MetadataMode mode = SyncManager::MetadataMode::Plain)
    {
        configure(mode);
        user = std::make_shared<SyncUser>("refresh", "alice", std::string("https://auth"));
        SyncConfig config = test::counting_config(user, requests, policy);
        config.bind_session_handler = [this, count = std::move(config.bind_session_handler)](
                                          const std::string& path, const SyncConfig& config,
                                          std::shared_ptr<SyncSession> s) {
            count(path, config, s);
            if (on_request)
                on_request(*s);
        };
        config.error_handler = [this](std::shared_ptr<SyncSession> s, SyncError error) {
            states_at_report.push_back(s->state());
            reported.push_back(std::move(error));
            if (on_report)
                on_report();
        };
        session = SyncSession::create(client, m_dir / "a.ombix", std::move(config));
        reference = session->external_reference();
    }

    void bring_to(PS state)
    {
        if (state == PS::Inactive)
            return;
        session->revive();
        if (state == PS::WaitingForAccessToken)
            return;
        session->refresh_access_token("t1", url);
        if (state == PS::Dying)
            reference.reset();
        ASSERT_EQ(session->state(), state);
    }

    /// Every call made on the client's sessions, in order.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> all;
        for (auto& log : client.sessions)
            all.insert(all.end(), log->calls.begin(), log->calls.end());
        return all;
    }

    void wait_for_download()
    {
        session->wait_for_download_completion([this](std::error_code ec) {
            waits.push_back(ec);
        });
    }

    test::TempDir m_dir;
    test::FakeSyncClient client;
    std::shared_ptr<int> requests = std::make_shared<int>(0);
    std::shared_ptr<SyncUser> user;
    std::shared_ptr<SyncSession> session;   // as the sync manager's map holds it
    std::shared_ptr<SyncSession> reference; // as an open database holds it
    std::vector<SyncError> reported;
    std::vector<PS> states_at_report;
    std::function<void()> on_report; // called by the error handler
    std::function<void(SyncSession&)> on_request; // called by the bind-session handler
    std::vector<std::error_code> waits;
};

class SessionTest : public ::testing::Test, public Harness {
};

// Every request in every state: the state it leads to, what the client's
// session is asked and how many tokens are asked for.
TEST_F(SessionTest, OperationTable)
{
    struct Op {
        const char* name;
        std::function<void(Harness&)> run;
    };
    const Op refresh{"refresh", [](Harness& t) { t.session->refresh_access_token("t2", "ombix://other/db"); }};
    const Op expired{"token expired", [](Harness& t) {
                         t.session->handle_error(SyncError(ProtocolError::token_expired, "expired", false));
                     }};
    const Op fatal{"fatal error", [](Harness& t) {
                       t.session->handle_error(SyncError(ProtocolError::bad_client_version, "old", true));
                   }};
    const Op commit{"commit", [](Harness& t) { t.session->nonsync_transact_notify(5); }};
    const Op revive{"revive", [](Harness& t) { t.session->revive(); }};
    const Op reconnect{"reconnect", [](Harness& t) { t.session->reconnect_now(); }};
    const Op log_out{"log out", [](Harness& t) { t.session->log_out(); }};
    const Op close{"close", [](Harness& t) { t.reference.reset(); }};
    const Op wait{"wait", [](Harness& t) { t.wait_for_download(); }};
    const Op override_server{"override", [](Harness& t) { t.session->override_server("a", 9); }};

    struct Case {
        PS from;
        Op op;
        PS to;
        std::vector<std::string> calls;
        int token_requests;
    };
    using V = std::vector<std::string>;
    const PS W = PS::WaitingForAccessToken, A = PS::Active, D = PS::Dying, I = PS::Inactive;
    const Case cases[] = {
        {W, refresh, A, V{"bind ombix://other/db t2"}, 0},
        {W, expired, W, V{}, 0},
        {W, commit, W, V{}, 0},
        {W, revive, W, V{}, 0},
        {W, reconnect, W, V{}, 1},
        {W, log_out, I, V{}, 0},
        {W, close, W, V{}, 0},
        {W, wait, W, V{}, 0},
        {W, override_server, W, V{}, 0},

        {A, refresh, A, V{"refresh t2", "cancel"}, 0},
        {A, expired, W, V{}, 1},
        {A, commit, A, V{"notify 5"}, 0},
        {A, revive, A, V{}, 0},
        {A, reconnect, A, V{"cancel"}, 0},
        {A, log_out, I, V{}, 0},
        {A, close, D, V{"wait upload"}, 0},
        {A, wait, A, V{"wait download"}, 0},
        {A, override_server, A, V{"override a:9"}, 0},

        {D, refresh, D, V{}, 0},
        {D, expired, D, V{}, 0},
        {D, fatal, I, V{}, 0},
        {D, commit, D, V{}, 0},
        {D, revive, A, V{}, 0},
        {D, reconnect, D, V{}, 0},
        {D, log_out, I, V{}, 0},
        {D, wait, D, V{"wait download"}, 0},
        {D, override_server, D, V{"override a:9"}, 0},

        {I, refresh, I, V{}, 0},
        {I, expired, I, V{}, 0},
        {I, fatal, I, V{}, 0},
        {I, commit, I, V{}, 0},
        {I, revive, W, V{}, 1},
        {I, reconnect, I, V{}, 0},
        {I, log_out, I, V{}, 0},
        {I, close, I, V{}, 0},
        {I, wait, I, V{}, 0},
        {I, override_server, I, V{}, 0},
    };
    for (const Case& c : cases) {
        Harness t;
        SCOPED_TRACE(std::string(c.op.name) + " from state " + std::to_string(int(c.from)));
        t.make(SyncSessionStopPolicy::CloseAfterUpload, SyncManager::MetadataMode::Disabled);
        t.bring_to(c.from);
        const size_t calls_before = t.calls().size();
        const int requests_before = *t.requests;
        c.op.run(t);
        EXPECT_EQ(t.session->state(), c.to);
        const std::vector<std::string> all = t.calls();
        EXPECT_EQ(std::vector<std::string>(all.begin() + calls_before, all.end()), c.calls);
        EXPECT_EQ(*t.requests - requests_before, c.token_requests);
        // A token error, and anything while dying, never reaches the application.
        if (c.op.name != fatal.name || c.from != I) {
            EXPECT_TRUE(t.reported.empty());
        }
        if (c.to == I && !t.client.sessions.empty()) {
            EXPECT_TRUE(t.client.sessions.back()->destroyed);
        }
    }
}

// What arrives while waiting for a token is done once the token comes:
// the binding, the server override, the queued waits in order and one
// announcement of the last commit. A close asked for meanwhile applies then
// too (the waits it answered at once are not started).
TEST_F(SessionTest, WorkDeferredUntilTheFirstTokenIsDoneAfterBinding)
{
    for (const bool closed_meanwhile : {false, true}) {
        SCOPED_TRACE(closed_meanwhile);
        Harness t;
        t.make();
        t.session->set_sync_label("label-1");
        t.session->revive();
        t.session->wait_for_download_completion([&](std::error_code ec) { t.waits.push_back(ec); });
        t.session->nonsync_transact_notify(3);
        t.session->override_server("localhost", 7800);
        t.session->nonsync_transact_notify(7);
        t.session->wait_for_download_completion([](std::error_code) {});
        if (closed_meanwhile) {
            t.reference.reset();
            EXPECT_EQ(t.waits, std::vector<std::error_code>{canceled()});
        }
        EXPECT_EQ(t.session->state(), PS::WaitingForAccessToken);
        EXPECT_TRUE(t.client.sessions.empty());

        t.session->refresh_access_token("t1", url);
        ASSERT_EQ(t.client.sessions.size(), 1u);
        const std::vector<std::string> expected =
            closed_meanwhile ? std::vector<std::string>{"bind " + url + " t1", "override localhost:7800", "notify 7",
                                                        "wait upload"}
                             : std::vector<std::string>{"bind " + url + " t1", "override localhost:7800",
                                                        "wait download", "wait download", "notify 7"};
        EXPECT_EQ(t.calls(), expected);
        EXPECT_EQ(t.session->state(), closed_meanwhile ? PS::Dying : PS::Active);
        EXPECT_EQ(t.client.sessions[0]->config.label, "label-1");
        EXPECT_EQ(t.client.sessions[0]->config.service_identifier, "/ombix-sync");
        if (closed_meanwhile) {
            t.client.sessions[0]->upload_waits.at(0)(std::error_code());
            EXPECT_EQ(t.session->state(), PS::Inactive);
            EXPECT_TRUE(t.client.sessions[0]->destroyed);
            EXPECT_EQ(t.waits.size(), 1u);
            continue;
        }
        t.client.sessions[0]->download_waits.at(0)(std::error_code());
        EXPECT_EQ(t.waits, std::vector<std::error_code>{std::error_code()});
    }
}

// A revive between two closes makes the first upload wait's completion
// stale: only the second one ends the session.
TEST_F(SessionTest, OnlyTheLatestUploadWaitEndsADyingSession)
{
    make();
    bring_to(PS::Dying);
    session->revive();
    EXPECT_EQ(session->state(), PS::Active);
    reference = session->external_reference();
    reference.reset();
    EXPECT_EQ(session->state(), PS::Dying);
    auto& uploads = client.sessions[0]->upload_waits;
    ASSERT_EQ(uploads.size(), 2u);
    uploads[0](std::error_code());
    EXPECT_EQ(session->state(), PS::Dying);
    uploads[1](canceled()); // whatever the code
    EXPECT_EQ(session->state(), PS::Inactive);
}

// Waits asked for without a client session are kept until one is made, and
// fail with operation canceled when the session ends first.
TEST_F(SessionTest, QueuedWaitsAreStartedOrCanceled)
{
    make();
    wait_for_download();
    session->revive();
    wait_for_download();
    session->log_out();
    EXPECT_EQ(waits, (std::vector<std::error_code>{canceled(), canceled()}));
    EXPECT_STREQ(waits[0].category().name(), "ombix.basic_system");

    waits.clear();
    wait_for_download();
    session->revive();
    session->refresh_access_token("t1", url);
    EXPECT_TRUE(waits.empty());
    ASSERT_EQ(client.sessions.back()->download_waits.size(), 1u);
    client.sessions.back()->download_waits[0](std::error_code());
    EXPECT_EQ(waits, std::vector<std::error_code>{std::error_code()});
}

// The first token binds with the URL given with it; the URL is kept for good.
TEST_F(SessionTest, FirstTokenBindsAndLaterTokensRefresh)
{
    make();
    session->revive();
    session->refresh_access_token("ignored", std::nullopt); // no URL known yet
    EXPECT_EQ(session->state(), PS::WaitingForAccessToken);
    EXPECT_TRUE(client.sessions.empty());

    session->refresh_access_token("t1", url);
    session->handle_error(SyncError(ProtocolError::token_expired, "expired", false));
    EXPECT_EQ(*requests, 2);
    session->refresh_access_token("t2", "ombix://elsewhere/db");
    session->refresh_access_token("t3", std::nullopt);
    const std::vector<std::string> expected{"bind " + url + " t1", "refresh t2", "cancel", "refresh t3", "cancel"};
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(client.sessions.size(), 1u);
    EXPECT_EQ(session->server_url(), url);
    EXPECT_EQ(session->state(), PS::Active);
}

// What the last database's close does, by stop policy, when the session is
// active and when it is still waiting for its token (the close then applies
// once the token has come).
TEST_F(SessionTest, StopPolicies)
{
    struct Case {
        SyncSessionStopPolicy policy;
        PS closed_when_active;
        PS closed_when_waiting_then_token;
    };
    const Case cases[] = {
        {SyncSessionStopPolicy::CloseImmediately, PS::Inactive, PS::Inactive},
        {SyncSessionStopPolicy::StayOpen, PS::Active, PS::Active},
        {SyncSessionStopPolicy::CloseAfterUpload, PS::Dying, PS::Dying},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.policy));
        {
            Harness t;
            t.make(c.policy, SyncManager::MetadataMode::Disabled);
            t.bring_to(PS::Active);
            t.reference.reset();
            EXPECT_EQ(t.session->state(), c.closed_when_active);
        }
        {
            Harness t;
            t.make(c.policy, SyncManager::MetadataMode::Disabled);
            t.bring_to(PS::WaitingForAccessToken);
            t.reference.reset();
            t.session->refresh_access_token("t1", url);
            EXPECT_EQ(t.session->state(), c.closed_when_waiting_then_token);
        }
    }
}

// The last handle closes while the session waits for a token, at the start or
// after the server found its token expired, and the file is opened again: the
// request made before may have failed for good (the token function threw, or
// gave nothing), so the reopen asks anew, whatever the stop policy; a handle
// opened beside it does not. Should the first answer come after all, it does
// what the first token does, once, and the later one only refreshes; the
// close does not apply to the reopened file.
TEST_F(SessionTest, AFileReopenedWhileItsSessionWaitsForATokenAsksAgain)
{
    using V = std::vector<std::string>;
    const V first{"bind " + url + " t1", "wait download", "notify 4", "refresh t2", "cancel"};
    const V after_expiry{"bind " + url + " t0", "refresh t1", "cancel", "wait download", "notify 4", "refresh t2",
                         "cancel"};
    const struct {
        SyncSessionStopPolicy policy;
        bool bound_before;
        int requests;
        V calls;
    } cases[] = {
        {SyncSessionStopPolicy::CloseAfterUpload, false, 2, first},
        {SyncSessionStopPolicy::StayOpen, false, 2, first},
        {SyncSessionStopPolicy::CloseImmediately, false, 2, first},
        {SyncSessionStopPolicy::CloseAfterUpload, true, 3, after_expiry},
        {SyncSessionStopPolicy::StayOpen, true, 3, after_expiry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.policy)) + (c.bound_before ? " bound before" : ""));
        Harness t;
        t.make(c.policy, SyncManager::MetadataMode::Disabled);
        t.session->revive();
        if (c.bound_before) {
            t.session->refresh_access_token("t0", url);
            t.session->handle_error(SyncError(ProtocolError::token_expired, "expired", false));
        }
        ASSERT_EQ(t.session->state(), PS::WaitingForAccessToken);
        t.reference.reset();

        t.reference = t.session->external_reference();
        t.session->revive();
        EXPECT_EQ(*t.requests, c.requests);
        auto beside = t.session->external_reference();
        t.session->revive();
        EXPECT_EQ(*t.requests, c.requests);
        EXPECT_EQ(t.session->state(), PS::WaitingForAccessToken);
        t.wait_for_download();
        t.session->nonsync_transact_notify(4);

        t.session->refresh_access_token("t1", url);
        t.session->refresh_access_token("t2", url);
        EXPECT_EQ(t.calls(), c.calls);
        EXPECT_EQ(t.client.sessions.size(), 1u);
        EXPECT_EQ(t.session->state(), PS::Active);
        EXPECT_TRUE(t.waits.empty());
    }
}

// The token asked for before the file closed comes late, from another thread,
// at any point of the close and the reopen, or never; the reopen's request is
// answered at once. Whichever token comes first binds, once, the work queued
// meanwhile is done once, and the reopened file's session is active.
TEST(SyncSessionConcurrent, ALateTokenRacesTheReopensRequest)
{
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Harness t;
        t.make(SyncSessionStopPolicy::CloseAfterUpload, SyncManager::MetadataMode::Disabled);
        t.session->revive();
        t.session->nonsync_transact_notify(4);
        std::thread late;
        if (round % 2 == 0)
            late = std::thread([session = t.session] { session->refresh_access_token("t1", url); });
        t.reference.reset();
        t.on_request = [](SyncSession& session) { session.refresh_access_token("t2", url); };
        t.reference = t.session->external_reference();
        t.session->revive();
        if (late.joinable())
            late.join();

        EXPECT_EQ(t.session->state(), PS::Active);
        ASSERT_EQ(t.client.sessions.size(), 1u);
        const std::vector<std::string> calls = t.calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
                      return call.rfind("bind ", 0) == 0;
                  }),
                  1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "notify 4"), 1);
    }
}

// External references share one marker: the session closes when the last of
// them goes, and a later one starts a new marker.
TEST_F(SessionTest, ExternalReferences)
{
    make(SyncSessionStopPolicy::CloseImmediately);
    bring_to(PS::Active);
    auto second = session->external_reference();
    EXPECT_EQ(second, session);
    EXPECT_EQ(session->existing_external_reference(), session);
    reference.reset();
    EXPECT_EQ(session->state(), PS::Active);
    second.reset();
    EXPECT_EQ(session->state(), PS::Inactive);
    EXPECT_EQ(session->existing_external_reference(), nullptr);

    // Reopened: a new marker, and the session can be revived.
    reference = session->external_reference();
    session->revive();
    EXPECT_EQ(session->state(), PS::WaitingForAccessToken);
    EXPECT_EQ(*requests, 2);
}

// The client's callbacks reach the session's progress notifier and its
// sync-transaction callback, and do nothing once the session is gone.
TEST_F(SessionTest, ClientCallbacksHoldTheSessionWeakly)
{
    make(SyncSessionStopPolicy::StayOpen);
    std::vector<uint64_t> versions;
    session->set_sync_transact_callback([&](VersionID old_version, VersionID new_version) {
        versions.push_back(old_version.version);
        versions.push_back(new_version.version);
    });
    bring_to(PS::Active);
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    session->add_progress_notification([&](uint64_t a, uint64_t b) { progress.emplace_back(a, b); },
                                       ProgressDirection::Download, true);
    auto callbacks = client.sessions[0]->callbacks;
    callbacks.transact_callback(VersionID(3, 0), VersionID(4, 0));
    callbacks.progress_handler(10, 20, 0, 0, 1, 1);
    EXPECT_EQ(versions, (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{10, 20}}));

    callbacks.error_handler(make_error_code(ProtocolError::bad_client_version), true, "too old");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].message, "too old");

    reference.reset();
    session.reset();
    callbacks.transact_callback(VersionID(4, 0), VersionID(5, 0));
    callbacks.progress_handler(20, 20, 0, 0, 2, 2);
    callbacks.error_handler(make_error_code(ProtocolError::bad_client_version), true, "too old");
    EXPECT_EQ(versions.size(), 2u);
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_EQ(reported.size(), 1u);
}

// How each error is classified, from a session waiting for its token with a
// queued wait: what state it leaves, whether it reaches the application,
// whether the wait fails, the user turns to Error, and which file action is
// recorded.
TEST_F(SessionTest, ErrorClassification)
{
    enum class Action { none, remove, backup };
    struct Case {
        std::error_code code;
        bool fatal;
        PS to;
        bool reported;
        bool wait_failed;
        bool user_error;
        Action action;
        bool unrecognized;
        bool requests_reset;
    };
    const PS W = PS::WaitingForAccessToken, I = PS::Inactive;
    auto p = [](int value) { return std::error_code(value, sync::protocol_error_category()); };
    auto c = [](sync::Client::Error value) { return make_error_code(value); };
    using CE = sync::Client::Error;
    const Case cases[] = {
        {p(100), true, W, false, false, false, Action::none, false, false},
        {p(101), false, W, false, false, false, Action::none, false, false},
        {p(200), true, W, false, false, false, Action::none, false, false},
        {p(201), false, W, false, false, false, Action::none, false, false},
        // Once the client gives up on them, the other errors must be heard.
        {p(101), true, W, true, true, false, Action::none, false, false},
        {p(201), true, W, true, true, false, Action::none, false, false},
        {p(213), true, W, false, false, false, Action::none, false, false},
        {p(202), true, W, false, false, false, Action::none, false, false},
        {c(CE::connection_closed), true, W, false, false, false, Action::none, false, false},
        {c(CE::pong_timeout), true, W, false, false, false, Action::none, false, false},
        {p(203), false, W, true, true, true, Action::none, false, false},
        {p(203), true, W, true, true, true, Action::none, false, false},
        {p(206), true, I, true, true, false, Action::remove, false, false},
        {p(207), true, I, true, true, false, Action::backup, false, true},
        {p(208), true, I, true, true, false, Action::backup, false, true},
        {p(209), true, I, true, true, false, Action::backup, false, true},
        {p(211), true, I, true, true, false, Action::backup, false, true},
        {p(216), true, I, true, true, false, Action::backup, false, false},
        {p(212), true, I, true, true, false, Action::backup, false, false},
        {p(210), true, W, true, true, false, Action::none, false, false},
        {p(210), false, W, true, false, false, Action::none, false, false},
        {c(CE::limits_exceeded), true, W, true, true, false, Action::none, false, false},
        {std::make_error_code(std::errc::connection_reset), false, W, true, false, false, Action::none, true, false},
        {std::make_error_code(std::errc::connection_reset), true, W, true, true, false, Action::none, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.code.category().name()) + ":" + std::to_string(k.code.value()) +
                     (k.fatal ? " fatal" : ""));
        Harness t;
        t.make();
        t.bring_to(PS::WaitingForAccessToken);
        t.wait_for_download();
        t.session->handle_error(SyncError(k.code, "message", k.fatal));

        EXPECT_EQ(t.session->state(), k.to);
        EXPECT_EQ(*t.requests, 1);
        EXPECT_EQ(t.waits, k.wait_failed ? std::vector<std::error_code>{canceled()} : std::vector<std::error_code>{});
        EXPECT_EQ(t.user->state(), k.user_error ? SyncUser::State::Error : SyncUser::State::Active);
        ASSERT_EQ(t.reported.size(), k.reported ? 1u : 0u);
        util::Optional<FileActionMetadataRecord> recorded;
        t.manager().update_metadata([&](const SyncMetadataManager& metadata) {
            recorded = metadata.file_action_for(t.m_dir / "a.ombix");
        });
        EXPECT_EQ(bool(recorded), k.action != Action::none);
        if (!k.reported)
            continue;

        const SyncError& error = t.reported[0];
        EXPECT_EQ(t.states_at_report[0], k.to); // the state changes before the handler runs
        EXPECT_EQ(error.is_unrecognized_by_client, k.unrecognized);
        EXPECT_EQ(error.requests_client_reset(), k.requests_reset);
        EXPECT_EQ(error.message, "message");
        switch (k.action) {
            case Action::none:
                EXPECT_TRUE(error.user_info.empty());
                break;
            case Action::remove:
                EXPECT_EQ(error.user_info, (std::unordered_map<std::string, std::string>{
                                               {"ORIGINAL_FILE_PATH", t.m_dir / "a.ombix"}}));
                EXPECT_EQ(recorded->action(), int64_t(FileAction::DeleteFiles));
                EXPECT_EQ(recorded->new_name(), std::string());
                break;
            case Action::backup: {
                EXPECT_EQ(error.user_info.at("ORIGINAL_FILE_PATH"), t.m_dir / "a.ombix");
                const std::string recovery = error.user_info.at("RECOVERY_FILE_PATH");
                EXPECT_EQ(recovery.rfind(t.manager().recovery_directory() + "recovered_ombix-", 0), 0u) << recovery;
                EXPECT_FALSE(util::File::exists(recovery));
                EXPECT_EQ(recorded->action(), int64_t(FileAction::BackUpThenDelete));
                EXPECT_EQ(recorded->new_name(), recovery);
                break;
            }
        }
    }
}

// A fatal error that is no client reset leaves the client's session unable
// to go on: the waits started on it, and those asked for later, are answered
// with the error (once, whatever the client does later), and closing ends the
// session without waiting for an upload that will never complete.
// Once the last handle has closed the session, the error handler hears
// nothing more, whatever the stop policy, from what the client's session
// still reports as it winds down.
TEST_F(SessionTest, NothingReachesTheErrorHandlerOnceTheLastHandleClosed)
{
    using Policy = SyncSessionStopPolicy;
    for (const Policy policy : {Policy::CloseImmediately, Policy::StayOpen, Policy::CloseAfterUpload}) {
        SCOPED_TRACE(int(policy));
        Harness t;
        t.make(policy);
        t.bring_to(PS::Active);
        const auto callbacks = t.client.sessions[0]->callbacks;
        t.reference.reset();
        if (policy == Policy::CloseAfterUpload)
            t.client.sessions[0]->upload_waits.at(0)(std::error_code());
        callbacks.error_handler(make_error_code(ProtocolError::bad_client_version), true, "too old");
        EXPECT_TRUE(t.reported.empty());
    }
}

TEST_F(SessionTest, FatalErrorAnswersEveryWaitAndClosingEndsTheSession)
{
    const std::error_code bad_changeset = make_error_code(sync::Client::Error::bad_changeset);
    make();
    bring_to(PS::Active);
    wait_for_download();
    wait_for_download();
    auto& downloads = client.sessions[0]->download_waits;
    ASSERT_EQ(downloads.size(), 2u);
    downloads[0](std::error_code()); // completed before the error

    client.sessions[0]->callbacks.error_handler(bad_changeset, true, "bad changeset");
    EXPECT_EQ(waits, (std::vector<std::error_code>{std::error_code(), bad_changeset}));
    ASSERT_EQ(reported.size(), 1u);
    // It syncs no more, and says so, to the handler already.
    EXPECT_EQ(states_at_report, std::vector<PS>{PS::Inactive});
    EXPECT_EQ(session->state(), PS::Inactive);

    downloads[1](std::error_code()); // late: answered already
    wait_for_download();              // answered at once, the client not asked
    EXPECT_EQ(waits, (std::vector<std::error_code>{std::error_code(), bad_changeset, bad_changeset}));
    EXPECT_EQ(downloads.size(), 2u);

    reference.reset();
    EXPECT_EQ(session->state(), PS::Inactive);
    EXPECT_TRUE(client.sessions[0]->upload_waits.empty());

    // A new client session starts afresh.
    reference = session->external_reference();
    bring_to(PS::Active);
    wait_for_download();
    EXPECT_EQ(client.sessions.back()->download_waits.size(), 1u);
    EXPECT_EQ(waits.size(), 3u);
}

// A wait started on the client's session that the session ends before
// answering is told that it ended, never that it succeeded: with the
// operation-canceled code when nothing went wrong (a log-out, a close, a
// dying session whose uploads are done), with the error when one ends it,
// after the application heard it. The answer the client's session gives as it
// is wound down comes too late to count, and so does one that comes once the
// last handle has gone, whatever the dying session then meets: the close
// answered the wait.
TEST_F(SessionTest, AWaitPendingWhenTheSessionEndsIsToldItEnded)
{
    using Policy = SyncSessionStopPolicy;
    const std::error_code reset = make_error_code(ProtocolError::diverging_histories);
    const std::error_code bad_changeset = make_error_code(sync::Client::Error::bad_changeset);
    auto finish_uploads = [](Harness& t) { t.client.sessions[0]->upload_waits.at(0)(std::error_code()); };
    struct Case {
        const char* name;
        Policy policy;
        std::function<void(Harness&)> end;
        std::error_code answer;
        size_t heard_before_answer;
    };
    const Case cases[] = {
        {"log out", Policy::CloseAfterUpload, [](Harness& t) { t.session->log_out(); }, canceled(), 0},
        {"close at once", Policy::CloseImmediately, [](Harness& t) { t.reference.reset(); }, canceled(), 0},
        {"uploads done while dying", Policy::CloseAfterUpload,
         [&](Harness& t) {
             t.reference.reset();
             finish_uploads(t);
         },
         canceled(), 0},
        {"log out while dying", Policy::CloseAfterUpload,
         [](Harness& t) {
             t.reference.reset();
             t.session->log_out();
         },
         canceled(), 0},
        {"downloaded while dying", Policy::CloseAfterUpload,
         [&](Harness& t) {
             t.reference.reset();
             t.client.sessions[0]->download_waits.at(0)(std::error_code());
             finish_uploads(t);
         },
         canceled(), 0},
        {"client reset", Policy::CloseAfterUpload,
         [&](Harness& t) { t.client.sessions[0]->callbacks.error_handler(reset, true, "reset"); }, reset, 1},
        {"fatal error while dying", Policy::CloseAfterUpload,
         [&](Harness& t) {
             t.reference.reset();
             t.client.sessions[0]->callbacks.error_handler(bad_changeset, true, "bad changeset");
         },
         canceled(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.make(c.policy, SyncManager::MetadataMode::Plain);
        t.bring_to(PS::Active);
        std::vector<size_t> heard_before_answer;
        t.session->wait_for_download_completion([&](std::error_code ec) {
            heard_before_answer.push_back(t.reported.size());
            t.waits.push_back(ec);
        });
        ASSERT_EQ(t.client.sessions[0]->download_waits.size(), 1u);

        c.end(t);
        EXPECT_EQ(t.session->state(), PS::Inactive);
        EXPECT_TRUE(t.client.sessions[0]->destroyed);
        // As the client winds its session down.
        t.client.sessions[0]->download_waits[0](std::error_code());
        EXPECT_EQ(t.waits, std::vector<std::error_code>{c.answer});
        EXPECT_EQ(heard_before_answer, std::vector<size_t>{c.heard_before_answer});
    }
}

// The download waits belong to the handles: the last one's close answers
// them with the operation-canceled code at once, those started on the
// client's session and those still queued, whatever the stop policy keeps
// of the session (a dying one may wait for ever for a server it cannot
// reach). A download the client's session completes later answers nothing
// more, and a handle opened again waits afresh.
TEST_F(SessionTest, TheLastHandlesCloseAnswersTheDownloadWaits)
{
    using Policy = SyncSessionStopPolicy;
    struct Case {
        const char* name;
        Policy policy;
        PS from;
        PS closed;
    };
    const Case cases[] = {
        {"uploading first", Policy::CloseAfterUpload, PS::Active, PS::Dying},
        {"staying open", Policy::StayOpen, PS::Active, PS::Active},
        {"uploading first, no token yet", Policy::CloseAfterUpload, PS::WaitingForAccessToken,
         PS::WaitingForAccessToken},
        {"staying open, no token yet", Policy::StayOpen, PS::WaitingForAccessToken, PS::WaitingForAccessToken},
        {"at once", Policy::CloseImmediately, PS::Active, PS::Inactive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.make(c.policy, SyncManager::MetadataMode::Disabled);
        t.bring_to(c.from);
        t.wait_for_download();
        t.wait_for_download();
        t.reference.reset();
        EXPECT_EQ(t.session->state(), c.closed);
        EXPECT_EQ(t.waits, (std::vector<std::error_code>{canceled(), canceled()}));

        if (c.from == PS::WaitingForAccessToken)
            t.session->refresh_access_token("t1", url);
        ASSERT_EQ(t.client.sessions.size(), 1u);
        auto& client_session = *t.client.sessions[0];
        for (auto& wait : client_session.download_waits)
            wait(std::error_code());
        EXPECT_EQ(t.waits.size(), 2u);

        t.reference = t.session->external_reference();
        t.session->revive();
        if (t.session->state() == PS::WaitingForAccessToken)
            t.session->refresh_access_token("t2", url);
        t.wait_for_download();
        t.client.sessions.back()->download_waits.at(t.client.sessions.back()->download_waits.size() - 1)(
            std::error_code());
        EXPECT_EQ(t.waits, (std::vector<std::error_code>{canceled(), canceled(), std::error_code()}));
    }
}

// A progress callback that tells whether it is still held: the session keeps
// it while it is registered and drops it when the callbacks end.
struct WatchedCallback {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::weak_ptr<int> held = calls;

    uint64_t register_on(SyncSession& session, ProgressDirection direction, bool is_streaming)
    {
        uint64_t token = session.add_progress_notification([calls = calls](uint64_t, uint64_t) { ++*calls; },
                                                           direction, is_streaming);
        calls.reset(); // from now on only the session holds it
        return token;
    }
    bool dropped() const { return held.expired(); }
    int count() const { return held.expired() ? -1 : *held.lock(); }
};

// A registration given an end flag has it set when it ends before its work
// is done (as the last handle goes, as the session ends, after a fatal error,
// when it is removed), and is called no more; one whose work is done keeps it
// clear, its last report due, until the last handle goes: its reports may
// still be on their way to another thread. A report under way as another
// registration of the same report ends it reaches that one no more either.
TEST_F(SessionTest, AProgressRegistrationsEndFlagIsSetWhenItEndsBeforeItsWorkIsDone)
{
    using Flag = std::shared_ptr<std::atomic<bool>>;
    using Reports = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* name;
        bool is_streaming;
        std::function<void(Harness&, uint64_t token)> end;
        bool flagged;
    };
    const Case cases[] = {
        {"last handle closed", true, [](Harness& t, uint64_t) { t.reference.reset(); }, true},
        {"logged out", false, [](Harness& t, uint64_t) { t.session->log_out(); }, true},
        {"fatal error", true,
         [](Harness& t, uint64_t) {
             t.client.sessions[0]->callbacks.error_handler(make_error_code(sync::Client::Error::bad_changeset), true,
                                                           "bad");
         },
         true},
        {"removed", false, [](Harness& t, uint64_t token) { t.session->remove_progress_notification(token); }, true},
        {"work done", false,
         [](Harness& t, uint64_t) { t.client.sessions[0]->callbacks.progress_handler(0, 0, 10, 10, 1, 1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.make(SyncSessionStopPolicy::CloseAfterUpload, SyncManager::MetadataMode::Disabled);
        t.bring_to(PS::Active);
        auto& callbacks = t.client.sessions[0]->callbacks;
        callbacks.progress_handler(0, 0, 5, 10, 1, 1);
        const Flag ended = std::make_shared<std::atomic<bool>>(false);
        Reports heard;
        const uint64_t token = t.session->add_progress_notification(
            [&](uint64_t transferred, uint64_t transferable) { heard.emplace_back(transferred, transferable); },
            ProgressDirection::Upload, c.is_streaming, ended);
        ASSERT_NE(token, 0u);
        c.end(t, token);
        EXPECT_EQ(ended->load(), c.flagged);
        callbacks.progress_handler(0, 0, 10, 10, 1, 1);
        const Reports expected = c.flagged ? Reports{{5, 10}} : Reports{{5, 10}, {10, 10}};
        EXPECT_EQ(heard, expected);
    }

    for (bool done_before : {false, true}) {
        SCOPED_TRACE(done_before ? "done as it was registered" : "done after it was registered");
        Harness t;
        t.make(SyncSessionStopPolicy::CloseAfterUpload, SyncManager::MetadataMode::Disabled);
        t.bring_to(PS::Active);
        auto& callbacks = t.client.sessions[0]->callbacks;
        callbacks.progress_handler(0, 0, done_before ? 10 : 5, 10, 1, 1);
        const Flag ended = std::make_shared<std::atomic<bool>>(false);
        Reports heard;
        t.session->add_progress_notification(
            [&](uint64_t transferred, uint64_t transferable) { heard.emplace_back(transferred, transferable); },
            ProgressDirection::Upload, false, ended);
        callbacks.progress_handler(0, 0, 10, 10, 1, 1);
        EXPECT_EQ(heard.back(), std::make_pair(uint64_t(10), uint64_t(10)));
        EXPECT_FALSE(ended->load());
        t.reference.reset();
        EXPECT_TRUE(ended->load());
    }

    // Two registrations of one report: the first called ends the other.
    make(SyncSessionStopPolicy::CloseAfterUpload, SyncManager::MetadataMode::Disabled);
    bring_to(PS::Active);
    struct Registration {
        Flag ended = std::make_shared<std::atomic<bool>>(false);
        uint64_t token = 0;
        int calls = 0;
    };
    Registration registrations[2];
    for (int i = 0; i < 2; ++i) {
        Registration& self = registrations[i];
        Registration& other = registrations[1 - i];
        self.token = session->add_progress_notification(
            [&](uint64_t, uint64_t) {
                if (++self.calls == 1 && other.calls == 0)
                    session->remove_progress_notification(other.token);
            },
            ProgressDirection::Download, true, self.ended);
    }
    client.sessions[0]->callbacks.progress_handler(1, 10, 0, 0, 1, 1);
    EXPECT_EQ(registrations[0].calls + registrations[1].calls, 1);
    EXPECT_NE(registrations[0].ended->load(), registrations[1].ended->load());
}

// Every fatal error that is no client reset: the application hears it
// before the waits started on the client's session are answered with it and
// every progress callback is dropped (one added later too), and the close
// ends the session. A later handle's session takes callbacks again.
TEST_F(SessionTest, EveryFatalErrorAnswersTheWaitsAfterTheHandlerAndEndsProgress)
{
    auto p = [](ProtocolError value) { return make_error_code(value); };
    const std::error_code codes[] = {
        p(ProtocolError::bad_authentication),   p(ProtocolError::bad_changeset_size),
        p(ProtocolError::limits_exceeded),      p(ProtocolError::other_session_error),
        make_error_code(sync::Client::Error::bad_changeset), std::make_error_code(std::errc::connection_reset),
    };
    for (const std::error_code& code : codes) {
        SCOPED_TRACE(std::string(code.category().name()) + ":" + std::to_string(code.value()));
        Harness t;
        t.make();
        t.bring_to(PS::Active);
        std::vector<size_t> heard_before_answer;
        for (int i = 0; i < 2; ++i) {
            t.session->wait_for_download_completion([&](std::error_code ec) {
                heard_before_answer.push_back(t.reported.size());
                t.waits.push_back(ec);
            });
        }
        WatchedCallback streaming, outstanding;
        EXPECT_NE(streaming.register_on(*t.session, ProgressDirection::Download, true), 0u);
        EXPECT_NE(outstanding.register_on(*t.session, ProgressDirection::Upload, false), 0u);
        auto& callbacks = t.client.sessions[0]->callbacks;
        callbacks.progress_handler(1, 10, 0, 10, 1, 1);
        EXPECT_EQ(streaming.count(), 1);
        EXPECT_EQ(outstanding.count(), 1);
        bool held_at_report = false;
        t.on_report = [&] { held_at_report = !streaming.dropped() && !outstanding.dropped(); };

        callbacks.error_handler(code, true, "fatal");
        EXPECT_TRUE(held_at_report);
        ASSERT_EQ(t.reported.size(), 1u);
        EXPECT_EQ(t.states_at_report, std::vector<PS>{PS::Inactive});
        EXPECT_EQ(t.session->state(), PS::Inactive);
        EXPECT_EQ(t.waits, (std::vector<std::error_code>{code, code}));
        EXPECT_EQ(heard_before_answer, (std::vector<size_t>{1, 1}));
        EXPECT_TRUE(streaming.dropped());
        EXPECT_TRUE(outstanding.dropped());
        WatchedCallback late;
        EXPECT_EQ(late.register_on(*t.session, ProgressDirection::Download, true), 0u);
        EXPECT_TRUE(late.dropped());
        // What the ended client session reports later reaches nobody.
        callbacks.error_handler(code, true, "fatal again");
        EXPECT_EQ(t.reported.size(), 1u);
        EXPECT_EQ(t.waits.size(), 2u);
        EXPECT_EQ(t.user->state(),
                  code == p(ProtocolError::bad_authentication) ? SyncUser::State::Error : SyncUser::State::Active);

        t.reference.reset();
        EXPECT_EQ(t.session->state(), PS::Inactive);
        EXPECT_TRUE(t.client.sessions[0]->upload_waits.empty());

        t.reference = t.session->external_reference();
        t.session->revive();
        t.session->refresh_access_token("t2", url);
        WatchedCallback again;
        EXPECT_NE(again.register_on(*t.session, ProgressDirection::Download, true), 0u);
        t.client.sessions.back()->callbacks.progress_handler(2, 10, 0, 0, 1, 1);
        EXPECT_EQ(again.count(), 2); // told the latest amounts at once, then the new ones
    }
}

// Standing by, the session knows the downloads only as the holder last
// recorded them, long before it lost its connection, maybe: a download
// callback for the outstanding work asks the client's session for a download
// check, as a download wait does, and hears nothing before the answer; its
// first call then reports the progress heard by then, and it ends with that
// work. An answer with an error (the session's end, say) drops it, as does
// its removal before the answer. One for the upload, or a holder's, is
// reported at once as before.
TEST_F(SessionTest, AStandingByDownloadCallbackForTheOutstandingWorkWaitsForACheck)
{
    using Reports = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* name;
        bool standing_by;
        ProgressDirection direction;
        // How the check is answered; null: the registration is removed first.
        std::optional<std::error_code> answer;
        Reports before_answer;
        Reports after_answer;
    };
    const auto D = ProgressDirection::Download, U = ProgressDirection::Upload;
    const Case cases[] = {
        {"answered", true, D, std::error_code(), {}, {{20, 20}}},
        {"canceled", true, D, canceled(), {}, {}},
        {"removed", true, D, std::nullopt, {}, {}},
        {"holder", false, D, std::nullopt, {{5, 5}}, {{5, 5}}},
        {"upload", true, U, std::nullopt, {{0, 0}}, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.make();
        t.bring_to(PS::Active);
        test::FakeSessionLog& client_session = *t.client.sessions[0];
        client_session.standing_by = c.standing_by;
        // What the holder recorded before it lost its connection.
        client_session.callbacks.progress_handler(5, 5, 0, 0, 1, 1);
        auto reports = std::make_shared<Reports>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        const uint64_t token = t.session->add_progress_notification(
            [reports](uint64_t transferred, uint64_t transferable) { reports->emplace_back(transferred, transferable); },
            c.direction, false, ended);
        EXPECT_EQ(*reports, c.before_answer);
        const bool checks = c.standing_by && c.direction == D;
        ASSERT_EQ(client_session.download_waits.size(), checks ? 1u : 0u);
        if (!checks)
            continue;
        EXPECT_NE(token, 0u);
        // The holder reconnects and downloads: nothing is heard before the check's answer.
        client_session.callbacks.progress_handler(12, 20, 0, 0, 1, 1);
        client_session.callbacks.progress_handler(20, 20, 0, 0, 1, 1);
        EXPECT_EQ(*reports, Reports{});
        if (!c.answer)
            t.session->remove_progress_notification(token);
        client_session.download_waits[0](c.answer.value_or(std::error_code()));
        EXPECT_EQ(*reports, c.after_answer);
        EXPECT_EQ(ended->load(), c.after_answer.empty());
        client_session.callbacks.progress_handler(30, 40, 0, 0, 1, 1);
        EXPECT_EQ(*reports, c.after_answer); // its work was done, or it ended
    }
}

// A download callback for the outstanding work registered while the session
// waits for its token (the application's token function answers late): no
// client session exists, and the role is not known. The callback waits for
// the token, then follows the role: standing by, it waits for the check, as
// one registered after the token does; the holder's hears the first report.
// The state meanwhile tells whether the session will stand by.
TEST_F(SessionTest, ADownloadCallbackRegisteredBeforeTheTokenFollowsTheRole)
{
    using Reports = std::vector<std::pair<uint64_t, uint64_t>>;
    for (const bool standing_by : {true, false}) {
        SCOPED_TRACE(standing_by ? "standing by" : "holder");
        Harness t;
        t.make();
        t.bring_to(PS::WaitingForAccessToken);
        t.client.standing_by = standing_by;
        EXPECT_EQ(t.session->is_standing_by(), standing_by);
        auto reports = std::make_shared<Reports>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        const uint64_t token = t.session->add_progress_notification(
            [reports](uint64_t transferred, uint64_t transferable) { reports->emplace_back(transferred, transferable); },
            ProgressDirection::Download, false, ended);
        EXPECT_NE(token, 0u);
        t.session->refresh_access_token("t1", url);
        ASSERT_EQ(t.client.sessions.size(), 1u);
        test::FakeSessionLog& client_session = *t.client.sessions[0];
        EXPECT_EQ(t.session->is_standing_by(), standing_by);
        ASSERT_EQ(client_session.download_waits.size(), standing_by ? 1u : 0u);
        // What the holder recorded before it lost its connection: done, for
        // a session that would measure against it.
        client_session.callbacks.progress_handler(5, 5, 0, 0, 1, 1);
        if (!standing_by) {
            EXPECT_EQ(*reports, (Reports{{5, 5}}));
            continue;
        }
        EXPECT_EQ(*reports, Reports{});
        client_session.callbacks.progress_handler(20, 20, 0, 0, 1, 1);
        client_session.download_waits[0](std::error_code());
        EXPECT_EQ(*reports, (Reports{{20, 20}}));
        EXPECT_FALSE(ended->load());
    }
}

// The progress callbacks end when the last handle goes, whatever the stop
// policy keeps of the session (a dying one may wait for ever for a server
// it cannot reach), and when the session ends; an error the session lives
// through keeps them. A new handle, or a revival, takes callbacks again.
TEST_F(SessionTest, ProgressCallbacksEndWithTheSessionsWork)
{
    struct Case {
        const char* name;
        SyncSessionStopPolicy policy;
        std::function<void(Harness&)> run;
        PS to;
        bool ends;
    };
    const Case cases[] = {
        {"close, uploading first", SyncSessionStopPolicy::CloseAfterUpload, [](Harness& t) { t.reference.reset(); },
         PS::Dying, true},
        {"close, staying open", SyncSessionStopPolicy::StayOpen, [](Harness& t) { t.reference.reset(); }, PS::Active,
         true},
        {"log out", SyncSessionStopPolicy::CloseAfterUpload, [](Harness& t) { t.session->log_out(); }, PS::Inactive,
         true},
        {"client reset", SyncSessionStopPolicy::CloseAfterUpload,
         [](Harness& t) {
             t.client.sessions[0]->callbacks.error_handler(make_error_code(ProtocolError::diverging_histories), true,
                                                           "reset");
         },
         PS::Inactive, true},
        {"error lived through", SyncSessionStopPolicy::CloseAfterUpload,
         [](Harness& t) {
             t.client.sessions[0]->callbacks.error_handler(make_error_code(ProtocolError::bad_client_version), false,
                                                           "retry");
         },
         PS::Active, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.make(c.policy, SyncManager::MetadataMode::Disabled);
        t.bring_to(PS::Active);
        WatchedCallback streaming, outstanding;
        streaming.register_on(*t.session, ProgressDirection::Download, true);
        outstanding.register_on(*t.session, ProgressDirection::Upload, false);
        // An error's callbacks go only once the application has heard it.
        t.on_report = [&] { EXPECT_FALSE(streaming.dropped() || outstanding.dropped()); };
        c.run(t);
        EXPECT_EQ(t.session->state(), c.to);
        EXPECT_EQ(streaming.dropped(), c.ends);
        EXPECT_EQ(outstanding.dropped(), c.ends);

        t.reference = t.session->external_reference();
        t.session->revive();
        if (t.session->state() == PS::WaitingForAccessToken)
            t.session->refresh_access_token("t2", url);
        WatchedCallback again;
        EXPECT_NE(again.register_on(*t.session, ProgressDirection::Download, true), 0u);
        t.client.sessions.back()->callbacks.progress_handler(2, 10, 0, 0, 1, 1);
        EXPECT_EQ(again.count(), 1);
    }
}

// Without a metadata database a client reset still tells the application
// both paths and ends the session; nothing is recorded.
TEST_F(SessionTest, ClientResetWithoutMetadata)
{
    make(SyncSessionStopPolicy::CloseAfterUpload, SyncManager::MetadataMode::Disabled);
    bring_to(PS::Active);
    session->handle_error(SyncError(make_error_code(ProtocolError::diverging_histories), "reset", true));
    EXPECT_EQ(session->state(), PS::Inactive);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].user_info.size(), 2u);
    EXPECT_TRUE(reported[0].requests_client_reset());
}

// A client reset whose sync storage directory is gone, with the directory
// above it, still resets: the recovery directory is made with every missing
// directory above it, and the application hears the reset with both paths.
TEST_F(SessionTest, ClientResetMakesTheMissingStorageDirectories)
{
    const std::string base = std::string(m_dir / "gone") + "/deeper";
    manager().configure_storage(base, SyncManager::MetadataMode::Disabled);
    make(SyncSessionStopPolicy::CloseAfterUpload, SyncManager::MetadataMode::Disabled);
    bring_to(PS::Active);
    session->handle_error(SyncError(make_error_code(ProtocolError::bad_client_file_ident), "reset", true));
    EXPECT_EQ(session->state(), PS::Inactive);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].error_code, make_error_code(ProtocolError::bad_client_file_ident));
    EXPECT_TRUE(reported[0].requests_client_reset());
    const std::string recovery = reported[0].user_info.at(SyncError::c_recovery_file_path_key);
    EXPECT_EQ(recovery.rfind(base + "/ombix-object-server/", 0), 0u) << recovery;
    EXPECT_TRUE(util::File::is_dir(manager().recovery_directory()));
}

} // namespace

} // namespace test_sync_session
