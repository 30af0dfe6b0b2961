// Synchronised configurations read from JavaScript, the sync users' class,
// and the handlers through which sessions reach JavaScript: the token request
// and the certificate check.

#include "js/value/js_file_operations.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/sync/js_sync_config.hpp"
#include "js/sync/js_sync_handlers.hpp"
#include "js/sync/js_sync_session.hpp"
#include "js/sync/js_sync_user.hpp"

#include "core/util/event_loop.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/ombix_config.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_error.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/client/protocol_error.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/js_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

using namespace ombix;
using namespace std::chrono_literals;
using ombix::test_util::JsContext;

namespace {

// Gives each test a context with the Ombix constructor, a directory of its own for the sync
// manager, and two script globals: user, an ordinary user, and admin, made from an admin token.
// The sync objects in the tests name them directly, as in "{user, url: 'u'}".
class JsSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        js::set_documents_directory_path(m_dir);
        js::install_global_constructor(m_ctx);
        // The sync manager of the process moves to this test's directory.
        js::reset_sync_manager();
        // The users come after the reset, so that they belong to the manager the test goes on to
        // use.
        m_ctx.eval("var user = Ombix.Sync.User.createUser('https://auth.test', 'alice', 'token-a');"
                   "var admin = Ombix.Sync.User._adminUser('https://auth.test', 'admin-token');");
    }
    void TearDown() override
    {
        // The order matters: the context goes first, as its objects hold databases, users and
        // sessions; then the coordinators and the sync manager let go of theirs; the directory is
        // removed when they are done with its files.
        m_ctx.release();
        _impl::OmbixCoordinator::clear_all_caches();
        SyncManager::shared().reset();
        js::set_documents_directory_path("");
        util::remove_dir_recursive(m_dir);
    }

    // The configuration read from `sync_object` (JavaScript text), or the message it fails with.
    struct Read {
        OmbixConfig config;
        // Empty when the reading succeeded.
        std::string error;
    };
    Read read(const std::string& sync_object, std::vector<char> key = {})
    {
        Read out;
        // The key has to be in place before the reading, which checks its length and copies it
        // into the sync configuration.
        out.config.encryption_key = std::move(key);
        // The text becomes the value of the sync member, so "true", "5" or "null" can be tried as
        // well as an object.
        JSObjectRef object = js::ValueOps::to_object(m_ctx, m_ctx.eval("({sync: " + sync_object + "})"));
        JSObjectRef ombix = js::ValueOps::to_object(m_ctx, m_ctx.eval("Ombix"));
        try {
            js::read_sync_configuration(m_ctx, ombix, object, out.config);
        }
        catch (const std::exception& e) {
            // Errors thrown by a script's getter arrive here like the binding's own, with the
            // "Error: " prefix of their JavaScript text.
            out.error = e.what();
        }
        return out;
    }
    // Evaluates the name as script and returns the native user behind the object, so a test can
    // change or inspect its state without going through JavaScript.
    std::shared_ptr<SyncUser> user(const char* name)
    {
        return js::user_of(m_ctx, m_ctx.eval(name), "user");
    }

    std::string m_dir = test::make_temp_dir("ombix_js_sync_");
    JsContext m_ctx;
};

TEST_F(JsSync, ConfigurationObjectsMakeTheirSyncConfigOrFailWithTheirMessage)
{
    // When error is set the remaining fields are not looked at. When it is null the row must give
    // url and certificate_path, with "" for no certificate, because a string is compared with them
    // and the null defaults cannot be used for that.
    struct Case {
        const char* sync;
        const char* error; // null: read
        const char* url = nullptr;
        bool validate = true;
        const char* certificate_path = nullptr;
        bool partial = false;
    };
    // For the admin token user the first "/~/" becomes "/__auth/": "/~/a/~/b" turns into
    // "/__auth/a/~/b", while "x~" is no whole path segment and stays. A boolean ssl.validate
    // overrides validate_ssl, and a string ssl.certificatePath overrides the top-level path.
    // Members of the wrong type are ignored inside ssl but refused at the top level: ssl:
    // {validate: 'no'} is read, validate_ssl: 'no' is an error.
    const Case cases[] = {
        {"{user, url: 'ombix://h/~/a'}", nullptr, "ombix://h/~/a", true, "", false},
        {"{user: admin, url: 'ombix://h/~/a/~/b'}", nullptr, "ombix://h/__auth/a/~/b", true, "", false},
        {"{user: admin, url: 'ombix://h/x~/a'}", nullptr, "ombix://h/x~/a", true, "", false},
        {"{user, url: 'u', validate_ssl: false}", nullptr, "u", false, "", false},
        {"{user, url: 'u', validate_ssl: true, ssl: {validate: false}}", nullptr, "u", false, "", false},
        {"{user, url: 'u', validate_ssl: false, ssl: {validate: 'no'}}", nullptr, "u", false, "", false},
        {"{user, url: 'u', ssl: {validate: 0, certificatePath: 7}}", nullptr, "u", true, "", false},
        {"{user, url: 'u', ssl: 5}", nullptr, "u", true, "", false},
        {"{user, url: 'u', ssl_trust_certificate_path: '/a.pem'}", nullptr, "u", true, "/a.pem", false},
        {"{user, url: 'u', ssl_trust_certificate_path: '/a.pem', ssl: {certificatePath: '/b.pem'}}", nullptr, "u",
         true, "/b.pem", false},
        {"{user, url: 'u', partial: false}", nullptr, "u", true, "", false},
        {"{user, url: 'ombix://h/x/__partial/y', _disablePartialSyncUrlChecks: true}", nullptr,
         "ombix://h/x/__partial/y", true, "", false},
        {"5", "JS value must be of type 'object', got (5)"},
        {"null", "JS value must be of type 'object', got (null)"},
        {"{url: 'u'}", "user must be of type 'User', got (undefined)"},
        {"{user: {identity: 'alice'}, url: 'u'}", "user must be of type 'User', got ([object Object])"},
        {"{user}", "url must be of type 'string', got (undefined)"},
        {"{user, url: 5}", "url must be of type 'string', got (5)"},
        {"{user, url: 'u', error: 5}", "JS value must be of type 'function', got (5)"},
        {"{user, url: 'u', validate_ssl: 'no'}", "validate_ssl must be of type 'boolean', got (no)"},
        {"{user, url: 'u', ssl_trust_certificate_path: 5}",
         "ssl_trust_certificate_path must be of type 'string', got (5)"},
        {"{user, url: 'u', open_ssl_verify_callback: 5}", "JS value must be of type 'function', got (5)"},
        {"{user, url: 'u', partial: 1}", "JS value must be of type 'boolean', got (1)"},
        {"{user, url: 'u', _disablePartialSyncUrlChecks: 1}", "JS value must be of type 'boolean', got (1)"},
        {"{user, url: 'ombix://h/x/__partial/y'}",
         "A Ombix URL may not contain the reserved string \"/__partial/\"."},
        {"{user, url: 'ombix://h/x/__partial/y', _disablePartialSyncUrlChecks: false}",
         "A Ombix URL may not contain the reserved string \"/__partial/\"."},
        {"{user, get url() { throw new Error('from a getter'); }}", "Error: from a getter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sync);
        Read r = read(c.sync);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
            continue;
        }
        ASSERT_EQ(r.error, "");
        // Stops before the dereference below if no sync configuration was made.
        ASSERT_TRUE(r.config.sync_config);
        const SyncConfig& sync = *r.config.sync_config;
        EXPECT_EQ(sync.server_url, c.url);
        EXPECT_EQ(sync.client_validate_ssl, c.validate);
        EXPECT_EQ(sync.ssl_trust_certificate_path.value_or(""), c.certificate_path);
        EXPECT_EQ(sync.is_partial, c.partial);
        // These settings do not depend on the row: without a verify function or a key both stay
        // unset, and a synchronised file gets the additive schema mode.
        EXPECT_FALSE(sync.ssl_verify_callback);
        EXPECT_TRUE(sync.bind_session_handler);
        EXPECT_FALSE(sync.encryption_key);
        EXPECT_EQ(sync.stop_policy, SyncSessionStopPolicy::CloseAfterUpload);
        EXPECT_EQ(r.config.schema_mode, SchemaMode::AdditiveOnly);
        EXPECT_FALSE(r.config.force_sync_history);
        // The local path follows from the user and the URL as rewritten, so the admin's row uses
        // the one with "__auth".
        EXPECT_EQ(r.config.path, SyncManager::shared().path_for_synced_file(*sync.user, c.url));
        // rfind from position 0 can match only at the start, so 0 means that the path begins with
        // the test's directory.
        EXPECT_EQ(r.config.path.rfind(m_dir, 0), 0u) << r.config.path;
    }
}

TEST_F(JsSync, BooleansSetOnlyTheHistorySwitchAndKeysMustBe64Bytes)
{
    // A boolean in place of the object makes no sync configuration and leaves path and schema mode
    // at their defaults; only the history switch follows it.
    for (bool on : {true, false}) {
        Read r = read(on ? "true" : "false");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.config.force_sync_history, on);
        EXPECT_FALSE(r.config.sync_config);
        EXPECT_EQ(r.config.path, "");
        EXPECT_EQ(r.config.schema_mode, SchemaMode::Automatic);
    }
    // The 64 bytes run 0, 3, 6 and so on up to 189 and all differ, so a shifted or repeated copy
    // would not compare equal.
    std::vector<char> key(64);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = char(i * 3);
    Read keyed = read("{user, url: 'u'}", key);
    ASSERT_EQ(keyed.error, "");
    ASSERT_TRUE(keyed.config.sync_config->encryption_key);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), keyed.config.sync_config->encryption_key->begin()));
    // Never read past a short key.
    EXPECT_EQ(read("{user, url: 'u'}", std::vector<char>(32, 'k')).error, "Encryption key must be 64 bytes.");
}

TEST_F(JsSync, LoggedOutUsersAreRefusedAndTheUsersOfTheManagerAreShown)
{
    EXPECT_EQ(m_ctx.eval_string("[user.identity, user.server, user.token, user.isAdmin, user.isAdminToken].join()"),
              "alice,https://auth.test,token-a,false,false");
    EXPECT_EQ(m_ctx.eval_string("[admin.identity, admin.isAdmin, admin.isAdminToken].join()"), "__auth,true,true");
    // The admin token user is not listed among all, though it exists.
    EXPECT_EQ(m_ctx.eval_string("Object.keys(Ombix.Sync.User.all).join()"), "alice");
    // Five arguments set the admin flag; three or four leave it; a second call replaces the token.
    EXPECT_EQ(m_ctx.eval_string("var again = Ombix.Sync.User.createUser('https://auth.test', 'alice', 't2', 0, true);"
                                "[user.token, user.isAdmin].join()"),
              "t2,true");
    EXPECT_EQ(m_ctx.eval_string("Ombix.Sync.User.createUser('https://auth.test', 'alice', 't3', {}).isAdmin"), "true");
    EXPECT_EQ(m_ctx.eval_string("Ombix.Sync.User._getExistingUser('https://auth.test', 'alice').token"), "t3");
    // An empty message means that nothing was thrown: the assignment and the deletion are dropped
    // without an error. The next check deletes from one object and reads the entry from that same
    // object, so the result does not depend on all being built anew.
    EXPECT_EQ(m_ctx.thrown_message("Ombix.Sync.User.all.alice = 1; delete Ombix.Sync.User.all.alice"), "");
    EXPECT_EQ(m_ctx.eval_string("(() => { const all = Ombix.Sync.User.all; delete all.alice; return "
                                "all.alice.identity; })()"),
              "alice");

    // Logging out shows in three places: the user is refused in a configuration, cannot be found
    // by server and identity, and leaves the list of all.
    m_ctx.eval("user._logout()");
    EXPECT_EQ(read("{user, url: 'u'}").error, "User is no longer valid.");
    EXPECT_EQ(m_ctx.eval_string("String(Ombix.Sync.User._getExistingUser('https://auth.test', 'alice'))"),
              "undefined");
    EXPECT_EQ(m_ctx.eval_string("Object.keys(Ombix.Sync.User.all).length"), "0");
    // Logging in again brings the same user back.
    EXPECT_EQ(m_ctx.eval_string("Ombix.Sync.User.createUser('https://auth.test', 'alice', 't4'); user.token"), "t4");
    EXPECT_EQ(read("{user, url: 'u'}").error, "");
}

TEST_F(JsSync, UserMembersCheckTheirArguments)
{
    // createUser takes three to five arguments, so two and six are refused. The type errors name
    // the argument concerned, and null does not pass for a string.
    const std::pair<const char*, const char*> cases[] = {
        {"Ombix.Sync.User.createUser('s', 'i')", "Invalid arguments"},
        {"Ombix.Sync.User.createUser('s', 'i', 't', 0, true, 6)", "Invalid arguments"},
        {"Ombix.Sync.User.createUser('s', 5, 't')", "identity must be of type 'string', got (5)"},
        {"Ombix.Sync.User.createUser(5, 'i', 't')", "authServerUrl must be of type 'string', got (5)"},
        {"Ombix.Sync.User.createUser('s', 'i', null)", "refreshToken must be of type 'string', got (null)"},
        {"Ombix.Sync.User.createUser('s', 'i', 't', 0, 'yes')", "isAdmin must be of type 'boolean', got (yes)"},
        {"Ombix.Sync.User._adminUser('s')", "Invalid arguments"},
        {"Ombix.Sync.User._adminUser('s', 5)", "refreshToken must be of type 'string', got (5)"},
        {"Ombix.Sync.User._getExistingUser('s')", "Invalid arguments: 2 expected, but 1 supplied."},
        {"Ombix.Sync.User._getExistingUser('s', 5)", "identity must be of type 'string', got (5)"},
        {"user._sessionForOnDiskPath(5)", "JS value must be of type 'string', got (5)"},
        {"user.token = 'x'", "Cannot assign to read only property 'token'"},
        {"Ombix.Sync.User()", "User cannot be called as a function"},
    };
    for (const auto& [script, message] : cases)
        EXPECT_EQ(m_ctx.thrown_message(script), message) << script;
    // This message comes from the JavaScript engine, so only the telling part of it is compared.
    EXPECT_NE(m_ctx.thrown_message("new Ombix.Sync.User()").find("not a constructor"), std::string::npos);
    EXPECT_EQ(m_ctx.eval_string("String(user._sessionForOnDiskPath('/nothing/here'))"), "undefined");
}

TEST_F(JsSync, CreatingAUserInTheErrorStateThrowsItsError)
{
    // Set on the native user, as these tests use no script call for it. The failed login must then
    // leave the old token in place.
    user("user")->mark_error();
    EXPECT_EQ(m_ctx.thrown_message("Ombix.Sync.User.createUser('https://auth.test', 'alice', 'again')"),
              "The user 'alice' of 'https://auth.test' is in the error state: log it out before logging it in "
              "again.");
    EXPECT_EQ(user("user")->refresh_token(), "token-a");
}

TEST_F(JsSync, TokenRequestsCallTheUserClassOnTheJavaScriptThread)
{
    // The last value recorded tells how the function is called: a plain function called without a
    // receiver sees the global object as this.
    m_ctx.eval("var calls = [];"
               "Ombix.Sync.User._refreshAccessToken = function(u, path, url) {"
               "  calls.push([u instanceof Ombix.Sync.User, u.identity, path, url, this === globalThis].join());"
               "};");
    Read r = read("{user, url: 'ombix://h/~/a', validate_ssl: false}");
    ASSERT_EQ(r.error, "");
    const SyncConfig& config = *r.config.sync_config;
    testing::internal::CaptureStderr();
    // On the JavaScript thread the handler calls the function at once: the call is recorded before
    // the loop has run. The missing certificate validation is reported on standard error at the
    // same time.
    config.bind_session_handler("/local/a", config, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "the sync session of /local/a does not validate the certificate of ombix://h/~/a"),
              std::string::npos);
    EXPECT_EQ(m_ctx.eval_string("calls.join(';')"), "true,alice,/local/a,ombix://h/~/a,true");
    // Copied, because the Read this comes from is gone at the end of the statement; config above
    // can be a reference since r lives on.
    const SyncConfig validating = *read("{user, url: 'ombix://h/~/a'}").config.sync_config;
    testing::internal::CaptureStderr();
    validating.bind_session_handler("/local/a", validating, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Drops the record of the validating call, so that the counts below go on from one.
    m_ctx.eval("calls.pop()");

    // On another thread the handler must not enter JavaScript. It leaves the call to the loop:
    // after the join there is still one record, and one turn of the loop adds the second.
    std::thread([&] { config.bind_session_handler("/local/b", config, nullptr); }).join();
    EXPECT_EQ(m_ctx.eval_string("calls.length"), "1");
    util::EventLoop::current()->run_once(0ms);
    EXPECT_EQ(m_ctx.eval_string("calls[1]"), "true,alice,/local/b,ombix://h/~/a,true");

    // Looked up at every call: a replaced function is the one called; without
    // one the session takes the user's own token (tried end to end by the shell's
    // tests), and anything else is an error.
    m_ctx.eval("Ombix.Sync.User._refreshAccessToken = () => calls.push('replaced');");
    config.bind_session_handler("/local/c", config, nullptr);
    EXPECT_EQ(m_ctx.eval_string("calls[2]"), "replaced");
    m_ctx.eval("delete Ombix.Sync.User._refreshAccessToken");
    // With no function there is nothing to call and no error, so the count stays at three.
    config.bind_session_handler("/local/d", config, nullptr);
    EXPECT_EQ(m_ctx.eval_string("calls.length"), "3");
    m_ctx.eval("Ombix.Sync.User._refreshAccessToken = 5");
    try {
        config.bind_session_handler("/local/e", config, nullptr);
        ADD_FAILURE() << "no error";
    }
    catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "_refreshAccessToken must be of type 'function', got (5)");
    }
}

// Adds the certificate check to the fixture: callback() makes the native check from a script
// function, and ask() puts a question to it as the TLS library would.
class JsSyncCertificateCheck : public JsSync {
protected:
    SyncSSLVerifyCallback callback(const std::string& sync_extra)
    {
        // Every call defines seen and answer afresh, so questions are counted from zero and the
        // answer is true until a test changes it. The question is recorded before the function may
        // throw, so failed calls count in seen too.
        m_ctx.eval("var seen = []; var answer = true;"
                   "function check(c) { seen.push(JSON.stringify(c)); if (answer === 'throw') throw new Error('no');"
                   "  return answer; }");
        Read r = read("{user, url: 'u', " + sync_extra + "}");
        EXPECT_EQ(r.error, "");
        // The expectation above does not end the function, so a configuration that failed to read
        // gives an empty callback here instead of a null dereference.
        return r.config.sync_config ? r.config.sync_config->ssl_verify_callback : nullptr;
    }
    // preverify_ok is the library's own verdict, 1 for accepted; the function sees it as
    // acceptedByOpenSSL. The certificate is passed as a pointer and a length.
    static bool ask(const SyncSSLVerifyCallback& check, int preverify_ok)
    {
        const std::string pem = "-----BEGIN CERTIFICATE-----";
        return check("host.test", 443, pem.data(), pem.size(), preverify_ok, 2);
    }
};

TEST_F(JsSyncCertificateCheck, TheAnswerIsTheTruthOfWhatTheFunctionReturns)
{
    SyncSSLVerifyCallback check = callback("open_ssl_verify_callback: check");
    ASSERT_TRUE(check);
    EXPECT_TRUE(ask(check, 1));
    EXPECT_EQ(m_ctx.eval_string("seen[0]"), R"({"serverAddress":"host.test","serverPort":443,)"
                                            R"("pemCertificate":"-----BEGIN CERTIFICATE-----",)"
                                            R"("acceptedByOpenSSL":true,"depth":2})");
    // The result follows JavaScript's truthiness: an empty object accepts, while 0, '' and null
    // reject. undefined rejects as well, so a function that forgets to return accepts nothing.
    const std::pair<const char*, bool> answers[] = {{"'yes'", true}, {"({})", true},   {"1", true},
                                                    {"0", false},    {"''", false},    {"null", false},
                                                    {"undefined", false}, {"false", false}};
    for (const auto& [value, accepted] : answers) {
        m_ctx.eval(std::string("answer = ") + value);
        EXPECT_EQ(ask(check, 1), accepted) << value;
    }
}

TEST_F(JsSyncCertificateCheck, TheFunctionOnlyNarrowsWhatTheTlsLibraryAcceptedWhileValidating)
{
    // While validation is on, both must agree: a certificate the library refused is rejected
    // without calling the function, and one it accepted can still be rejected by it.
    SyncSSLVerifyCallback validating = callback("ssl: {validateCallback: check}");
    EXPECT_FALSE(ask(validating, 0));
    EXPECT_EQ(m_ctx.eval_string("seen.length"), "0"); // not even asked
    m_ctx.eval("answer = false");
    EXPECT_FALSE(ask(validating, 1));

    // Only an explicit false turns validation off; then the function decides alone.
    SyncSSLVerifyCallback unchecked = callback("validate_ssl: false, open_ssl_verify_callback: check");
    // callback() has just reset the globals, so answer is true again and seen[0] below is this
    // question.
    EXPECT_TRUE(ask(unchecked, 0));
    EXPECT_EQ(m_ctx.eval_string("JSON.parse(seen[0]).acceptedByOpenSSL"), "false");
}

TEST_F(JsSyncCertificateCheck, AnotherThreadWaitsForTheAnswerAndARejectionOnFailure)
{
    SyncSSLVerifyCallback check = callback("open_ssl_verify_callback: check");
    auto loop = util::EventLoop::current();
    // Runs the loop until the asking thread has its answer; the errors that leave deliveries.
    auto answer_of = [&](std::future<bool> asked, std::vector<std::string>& errors) {
        // The asking thread waits for an answer that only this thread can give, so the loop has to
        // keep turning until the future is ready.
        while (asked.wait_for(0ms) != std::future_status::ready) {
            try {
                loop->run_once(10ms);
            }
            catch (const std::exception& e) {
                // Caught here because leaving the lambda would destroy the future, and the future
                // of std::async waits in its destructor for a thread that nobody would answer.
                errors.push_back(e.what());
            }
        }
        return asked.get();
    };
    std::vector<std::string> errors;
    // launch::async is needed: a deferred task would run on this thread, and its future would
    // never report ready to the loop above.
    EXPECT_TRUE(answer_of(std::async(std::launch::async, [&] { return ask(check, 1); }), errors));
    EXPECT_TRUE(errors.empty());

    // A function that throws rejects; the error still reaches the loop's host.
    m_ctx.eval("answer = 'throw'");
    EXPECT_FALSE(answer_of(std::async(std::launch::async, [&] { return ask(check, 1); }), errors));
    EXPECT_EQ(errors, std::vector<std::string>{"Error: no"});

    // Nobody answers: rejected once the timeout has passed; the late answer harms nothing.
    m_ctx.eval("answer = true");
    js::set_certificate_check_timeout(50ms);
    const auto start = std::chrono::steady_clock::now();
    // get() blocks the JavaScript thread itself, so its loop cannot deliver the question and the
    // asking thread runs into the timeout.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return ask(check, 1); }).get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // The timeout is not part of the fixture and would outlast this test, so it is made long
    // again.
    js::set_certificate_check_timeout(60s);
    loop->run_once(0ms);
    // Three questions were recorded: the one answered, the one that threw, and the late one that
    // the loop has just run.
    EXPECT_EQ(m_ctx.eval_string("seen.length"), "3");
}

} // namespace

namespace {

TEST_F(JsSync, ErrorsReachTheErrorFunctionAsPlainObjects)
{
    // Each report adds two entries, the error and then the session, so errors stand at the even
    // indexes: 0, 2, 4 and so on.
    m_ctx.eval("var reports = [];"
               "function onError(session, e) { reports.push(e); reports.push(session); }");
    const SyncSessionErrorHandler handler = js::make_error_handler_function(
        m_ctx, js::ValueOps::to_object(m_ctx, m_ctx.eval("onError")));
    // The script function can be got back from a handler made for it; a handler that is an
    // ordinary C++ function gives null.
    EXPECT_EQ(js::error_handler_function(handler), js::ValueOps::to_object(m_ctx, m_ctx.eval("onError")));
    EXPECT_EQ(js::error_handler_function([](std::shared_ptr<SyncSession>, SyncError) {}), nullptr);

    auto protocol = [](int code) { return std::error_code(code, sync::protocol_error_category()); };
    SyncError reset(protocol(208), "reset", true);
    reset.user_info[SyncError::c_recovery_file_path_key] = "/recovered/file";
    reset.user_info[SyncError::c_original_file_path_key] = "/original/file";
    handler(nullptr, reset);
    // An array as the second argument limits JSON.stringify to the named members at every level.
    // The names inside config and userInfo are therefore added to the top-level ones;
    // ORIGINAL_FILE_PATH is left out and checked on its own below.
    EXPECT_EQ(m_ctx.eval_string("JSON.stringify(reports[0], Object.keys(reports[0]).concat("
                                "['path', 'readOnly', 'RECOVERY_FILE_PATH']))"),
              R"({"config":{"path":"/recovered/file","readOnly":true},"name":"ClientReset","message":"reset",)"
              R"("isFatal":true,"category":"ombix::sync::ProtocolError","code":208,)"
              R"("userInfo":{"RECOVERY_FILE_PATH":"/recovered/file"}})");
    // The handler was given a null session, yet the function receives a Session object, whose
    // state reads invalid.
    EXPECT_EQ(m_ctx.eval_string("[reports[0] instanceof Error, reports[1] instanceof Ombix.Sync.Session, "
                                "reports[1].state, reports[0].userInfo.ORIGINAL_FILE_PATH].join()"),
              "false,true,invalid,/original/file");

    // Without a recovery path the reset still has a configuration; other codes and categories have none.
    handler(nullptr, SyncError(protocol(207), "no path", false));
    handler(nullptr, SyncError(protocol(206), "denied", false));
    handler(nullptr, SyncError(std::make_error_code(std::errc::bad_address), "elsewhere", false));
    // Codes 208 and 207 are reported as client resets, 206 and the system error as plain errors.
    // JSON.stringify gives undefined for a missing config and join writes that as nothing, hence
    // the two spaces in "Error  {}".
    EXPECT_EQ(m_ctx.eval_string("[2, 4, 6].map(i => [reports[i].name, JSON.stringify(reports[i].config), "
                                "JSON.stringify(reports[i].userInfo)].join(' ')).join('|')"),
              R"(ClientReset {"path":"","readOnly":true} {"RECOVERY_FILE_PATH":""}|Error  {}|Error  {})");

    // From another thread the function runs on the next turn of the JavaScript thread's loop.
    std::thread([&] { handler(nullptr, SyncError(protocol(201), "later", false)); }).join();
    // Still the four reports made on this thread, two entries each; the fifth waits for the loop
    // and then puts its error at index 8.
    EXPECT_EQ(m_ctx.eval_string("reports.length"), "8");
    util::EventLoop::current()->run_once(0ms);
    EXPECT_EQ(m_ctx.eval_string("reports[8].message"), "later");
}

// An error the client's thread reports reaches the error function through the
// JavaScript thread's loop; one still on its way when the database closes
// reaches nothing.
TEST_F(JsSync, AnErrorOnItsWayWhenTheDatabaseClosesReachesNoFunction)
{
    m_ctx.eval("var heard = [];"
               "var db = new Ombix({schema: [{name: 'Dog', properties: {name: 'string'}}], "
               "sync: {user, url: 'ombix://127.0.0.1:1/dogs', error: (s, e) => heard.push(e.message)}});");
    // Not held: a reference would keep the session open past the close.
    SyncSession* session = SyncManager::shared().find_live_session(m_ctx.eval_string("db.path")).get();
    ASSERT_TRUE(session);
    auto report_from_another_thread = [&](const char* message) {
        // Joined at once, so the report has been handed over before the test goes on and the order
        // of reporting and closing is fixed.
        std::thread([&] {
            session->handle_error(SyncError(make_error_code(sync::ProtocolError::bad_client_version), message, false));
        }).join();
    };
    // The client's own attempts to reach the server may report too.
    report_from_another_thread("open");
    util::EventLoop::current()->run_once(0ms);
    // Looks for the message instead of comparing the whole list, which may hold reports of failed
    // connections too.
    EXPECT_EQ(m_ctx.eval_string("heard.includes('open')"), "true");
    // Reported but not yet delivered: no turn of the loop comes between this and the close. The
    // session pointer is not used again afterwards.
    report_from_another_thread("closing");
    m_ctx.eval("db.close()");
    // What had been heard by now is noted and compared, since the client's own reports make a
    // fixed list impossible.
    const std::string heard_at_close = m_ctx.eval_string("heard.join()");
    util::EventLoop::current()->run_once(0ms);
    EXPECT_EQ(m_ctx.eval_string("heard.join()"), heard_at_close);
}

TEST_F(JsSync, SessionsThatHaveGoneReadUndefinedAndDoNothing)
{
    // An empty weak pointer behaves like one whose session has ended, so no session has to be
    // opened and destroyed.
    m_ctx.set_global("gone", js::create_session_object(m_ctx, std::weak_ptr<SyncSession>()));
    // map(String) is needed because join would write undefined as an empty string.
    EXPECT_EQ(m_ctx.eval_string("[gone.config, gone.user, gone.url, gone.state].map(String).join()"),
              "undefined,undefined,undefined,invalid");
    // An empty message means that the call returned without effect. Arguments are checked even
    // though the session has gone: ports 1 and 65535 pass, 0, 65536 and 1.5 do not. The refused
    // number is printed with six significant digits, so 65536 appears in full and 1000000 as
    // 1e+06. NaN fails earlier, in the conversion to a number.
    const std::pair<const char*, const char*> cases[] = {
        {"gone._refreshAccessToken('t', 'u', 'l')", ""},
        {"gone._refreshAccessToken('t', 'u')", "Invalid arguments"},
        {"gone._simulateError(206, 'x')", ""},
        {"gone._simulateError(206)", "Invalid arguments"},
        {"gone.addProgressNotification('Download', 0, 0)", ""},
        {"gone.addProgressNotification('download', 'reportIndefinitely')", "Invalid arguments"},
        {"gone.removeProgressNotification(() => {})", ""},
        {"gone.removeProgressNotification()", "Invalid arguments"},
        {"gone._overrideServer('h', 1)", ""},
        {"gone._overrideServer('h', 65535)", ""},
        {"gone._overrideServer('h', 0)", "Invalid port number. Expected an integer in the range 1-65,535, got '0'"},
        {"gone._overrideServer('h', 65536)",
         "Invalid port number. Expected an integer in the range 1-65,535, got '65536'"},
        {"gone._overrideServer('h', 1.5)", "Invalid port number. Expected an integer in the range 1-65,535, got '1.5'"},
        {"gone._overrideServer('h', NaN)", "Value 'NaN' not convertible to a number."},
        {"gone._overrideServer('h', 1e6)",
         "Invalid port number. Expected an integer in the range 1-65,535, got '1e+06'"},
        {"gone._overrideServer('h')", "Invalid arguments: 2 expected, but 1 supplied."},
        {"gone.state = 'x'", "Cannot assign to read only property 'state'"},
        {"Ombix.Sync.Session()", "Session cannot be called as a function"},
    };
    for (const auto& [script, message] : cases)
        EXPECT_EQ(m_ctx.thrown_message(script), message) << script;
}

// The widget process's mistake: the synchronised file opened by the path its
// handle reports, without the sync configuration. Whether the sync client's
// thread still has its copy open or not, the message says how to open it.
TEST_F(JsSync, ASynchronisedFileOpenedByItsPathAloneIsRefusedWithHowToOpenIt)
{
    // Opened once with its configuration and closed again, so that a synchronised file exists at
    // path. schema and path stay as globals for the attempts below.
    m_ctx.eval("var schema = [{name: 'Dog', properties: {name: 'string'}}];"
               "var synced = new Ombix({schema, sync: {user, url: 'ombix://127.0.0.1:1/dogs'}});"
               "var path = synced.path; synced.close();");
    const std::string path = m_ctx.eval_string("path");
    const std::string expected = "The Ombix file at path '" + path + "' is a synchronised file: open it with its sync "
                                 "configuration (the user and the server URL it is kept in step with), not by its "
                                 "path alone.";
    // Refused in the same words with a schema and without one.
    EXPECT_EQ(m_ctx.thrown_message("new Ombix({path, schema})"), expected);
    EXPECT_EQ(m_ctx.thrown_message("new Ombix({path})"), expected);
    // With its configuration it opens as before.
    EXPECT_EQ(m_ctx.thrown_message("new Ombix({schema, sync: {user, url: 'ombix://127.0.0.1:1/dogs'}}).close()"), "");
}

TEST_F(JsSync, SyncClassFunctions)
{
    const char* const levels[] = {"all", "trace", "debug", "detail", "info", "warn", "error", "fatal", "off"};
    for (const char* level : levels)
        EXPECT_EQ(m_ctx.thrown_message(std::string("Ombix.Sync.setLogLevel('") + level + "')"), "") << level;
    // A level must match exactly: another case, surrounding spaces, a second word and the empty
    // string are all refused.
    for (const char* bad : {"'Info'", "' info'", "'info '", "'info warn'", "''", "'verbose'"})
        EXPECT_EQ(m_ctx.thrown_message(std::string("Ombix.Sync.setLogLevel(") + bad + ")"), "Bad log level") << bad;
    EXPECT_EQ(m_ctx.thrown_message("Ombix.Sync.setLogLevel()"), "Invalid arguments");
    EXPECT_EQ(m_ctx.thrown_message("Ombix.Sync.setLogLevel('info', 'warn')"), "Invalid arguments");
    EXPECT_EQ(m_ctx.thrown_message("Ombix.Sync.setLogLevel(4)"), "JS value must be of type 'string', got (4)");
    EXPECT_EQ(m_ctx.thrown_message("Ombix.Sync.initiateClientReset('/no/reset')"),
              "Ombix was not configured correctly. Client Reset could not be run for Ombix at: /no/reset");
    // The members of Sync are not enumerable, so listing its keys finds none of them.
    EXPECT_EQ(m_ctx.eval_string("Object.keys(Ombix.Sync).length"), "0");
    // Overwriting User and deleting Session raise no error and have no effect. The script itself
    // throws if either has changed, so the empty message covers both.
    EXPECT_EQ(m_ctx.thrown_message("Ombix.Sync.User = 1; delete Ombix.Sync.Session; if (!Ombix.Sync.User.createUser "
                                   "|| !Ombix.Sync.Session) throw new Error('replaced')"),
              "");
}

} // namespace

// Opening and closing a synchronised file again and again keeps no file
// descriptor per round: an application that reopens its file, or recovers
// from a client reset, would run out of them. With and without an error
// function; the server is never reached, and the client's attempts to reach
// it may hold a socket or two at any moment.
TEST_F(JsSync, ReopeningASynchronisedFileKeepsNoDescriptors)
{
    // The iterator's own descriptor on the directory is counted too, but equally in both counts
    // that are compared.
    auto open_fds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    // The file's name ends with its URL's path, escaped.
    auto file_is_open = [] {
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            // Another thread may close a descriptor between the listing and this call. With an
            // error code the target is then empty and does not match; without one the call would
            // throw.
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            const std::string ending = "%2Fdogs";
            if (target.size() >= ending.size() &&
                target.compare(target.size() - ending.size(), ending.size(), ending) == 0)
                return true;
        }
        return false;
    };
    // The text is spliced in after the url, inside the sync object, so the second round differs
    // from the first only by having an error function.
    for (const char* error : {"", ", error: () => {}"}) {
        SCOPED_TRACE(error);
        const std::string open_close = std::string("new Ombix({schema: [{name: 'Dog', properties: {name: 'string'}}], "
                                                   "sync: {user, url: 'ombix://127.0.0.1:1/dogs'") +
                                       error + "}}).close();";
        m_ctx.eval(open_close);
        // The sync client's thread opens its own copy of the file a moment
        // after the first open and keeps it while the session waits for the
        // server: the count to compare with is taken once that copy is open.
        const auto end = std::chrono::steady_clock::now() + 60s;
        // The loop is run while waiting, so that deliveries for this thread go on. The limit of 60
        // seconds turns a file that is not opened into a failure instead of a hang.
        while (!file_is_open() && std::chrono::steady_clock::now() < end)
            util::EventLoop::current()->run_once(5ms);
        ASSERT_TRUE(file_is_open()) << "the sync client never opened the file";
        util::EventLoop::current()->run_once(5ms);
        const auto before = open_fds();
        for (int i = 0; i < 40; ++i) {
            m_ctx.eval(open_close);
            util::EventLoop::current()->run_once(0ms);
        }
        // One descriptor kept per round would add 40, far beyond the 3 allowed for the sockets of
        // connection attempts.
        EXPECT_LE(open_fds(), before + 3);
    }
}
