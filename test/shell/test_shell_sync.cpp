// Synchronised databases from the shell's JavaScript, against the sync test
// server's program on the loopback interface: a token handed over by a
// JavaScript function, uploads watched through progress callbacks, a token
// asked for again after it expired, errors reaching the error function, and a
// second process whose listener hears what the first one wrote.

#include "test/support/shell_bundle_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace test_shell_sync {
namespace {

namespace fs = std::filesystem;
using ombix::test::BundleRun;
using ombix::test::ShellTempDir;
using ombix::test::TestServerProcess;

#ifdef OMBIX_SYNC_TEST_SERVER_PATH

BundleRun run_bundle(const fs::path& dir, const std::string& bundle)
{
    return ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, bundle);
}

// What both processes share: the type, a user of their own, and the token
// function the library would supply, answering with the server's token.
std::string prelude(unsigned port, const char* identity)
{
    return "const url = 'ombix://127.0.0.1:" + std::to_string(port) + "/dogs';\n" +
           "const Dog = {name: 'Dog', properties: {name: 'string'}};\n"
           "const user = Ombix.Sync.User.createUser('http://127.0.0.1:1/auth', '" + identity + "', 'refresh');\n"
           "const asked = [];\n"
           "Ombix.Sync.User._refreshAccessToken = function(u, path, serverUrl) {\n"
           "    asked.push(u.identity + ' ' + (serverUrl === url) + ' ' + (this === globalThis));\n"
           "    u._sessionForOnDiskPath(path)._refreshAccessToken('token-1', serverUrl, 'dogs');\n"
           "};\n";
}

const char* const writer = R"(
const errors = [];
const db = new Ombix({schema: [Dog], sync: {user, url, error: (session, e) => {
    errors.push([e.name, e.code, e.category, e.isFatal, e.message, session instanceof Ombix.Sync.Session,
                 e instanceof Error].join(' '));
}}});
const session = db.syncSession;
// Calls `next` once everything written so far is uploaded; the counts must never go back.
function afterUpload(next) {
    let last = -1, ordered = true;
    session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (transferred, transferable) => {
        ordered = ordered && transferred >= last && transferred <= transferable;
        last = transferred;
        if (transferred >= transferable)
            next(ordered);
    });
}
db.write(() => ['Rex', 'Fido', 'Bo'].forEach(name => db.create('Dog', {name})));
afterUpload(ordered => {
    console.log('uploaded', db.objects('Dog').length, ordered, session.state, session.url === url,
                session.config.user.identity, session.config.error !== undefined, asked.join(','));
    session._simulateError(202, 'the token expired');
    db.write(() => db.create('Dog', {name: 'Max'}));
    afterUpload(ordered => {
        console.log('uploaded again', ordered, asked.length);
        session._simulateError(206, 'no access');
        session._simulateError(208, 'reset');
        console.log(errors.join('|'));
        db.close();
    });
});
)";

const char* const reader = R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
let waited = '', downloaded = false, heard = false;
const dogs = db.objects('Dog').sorted('name');
// Ends once the download wait has answered and the listener has heard every dog.
function finish() {
    if (!downloaded || !heard)
        return;
    console.log('received', Array.from(dogs, dog => dog.name).join(','), asked.join(','), waited);
    dogs.removeAllListeners();
    db.close();
}
db._waitForDownload(session => { waited += session.state; }, function() {
    waited += ' downloaded ' + arguments.length;
    downloaded = true;
    finish();
});
dogs.addListener(collection => {
    heard = collection.length === 4;
    finish();
});
)";

TEST(ShellSync, WritesReachAnotherProcessThroughTheServer)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    fs::create_directories(root.path / "writer");
    fs::create_directories(root.path / "reader");

    const BundleRun wrote = run_bundle(root.path / "writer", prelude(server.port(), "writer") + writer);
    EXPECT_EQ(wrote.status, 0) << wrote.err;
    EXPECT_EQ(wrote.out, "uploaded 3 true active true writer true writer true true\n"
                         "uploaded again true 2\n"
                         "Error 206 ombix::sync::ProtocolError false no access true false|"
                         "ClientReset 208 ombix::sync::ProtocolError false reset true false\n")
        << wrote.err;

    const BundleRun read = run_bundle(root.path / "reader", prelude(server.port(), "reader") + reader);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "received Bo,Fido,Max,Rex reader true true active downloaded 0\n") << read.err;
}

#endif

} // namespace
} // namespace test_shell_sync
