// The server's side of the wire protocol: what the client's codec writes is
// read back field for field, what it must not write is refused with the
// right code, and what the server writes the client's parser takes.

#include "sync/test_server/server_protocol.hpp"

#include "core/util/net/compression.hpp"
#include "sync/client/protocol_codec.hpp"
#include "test/support/scripted_transport.hpp"

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

// Records each call as a line of text.
struct RecordingServerHandler : ServerInputHandler {
    // Kept as a list, not just the last call, so that parse can tell one call from none or
    // several.
    std::vector<std::string> calls;

    void receive_bind(uint64_t s, std::string path, std::string token, bool need) override
    {
        calls.push_back("bind " + std::to_string(s) + " " + path + " " + token + " " + std::to_string(need));
    }
    void receive_refresh(uint64_t s, std::string token) override
    {
        calls.push_back("refresh " + std::to_string(s) + " " + token);
    }
    // The numbers follow the order of the parameters, so progress with download versions 5 and 4,
    // latest version 6 and salt -9 ends the line with "5 4 6 -9".
    void receive_ident(uint64_t s, const ClientFileIdentity& id, uint64_t ss, uint64_t sc, uint64_t l,
                       int64_t ls) override
    {
        calls.push_back("ident " + std::to_string(s) + " " + std::to_string(id.ident) + " " +
                        std::to_string(id.salt) + " " + std::to_string(ss) + " " + std::to_string(sc) + " " +
                        std::to_string(l) + " " + std::to_string(ls));
    }
    // Adds one bracketed group per changeset, ending in its size; the bytes themselves are not
    // recorded.
    void receive_upload(uint64_t s, const std::vector<UploadedChangeset>& changesets) override
    {
        std::string call = "upload " + std::to_string(s);
        for (const auto& c : changesets)
            call += " [" + std::to_string(c.client_version) + " " + std::to_string(c.last_integrated_server_version) +
                    " " + std::to_string(c.origin_timestamp) + " " + std::to_string(c.origin_file_ident) + " " +
                    std::to_string(c.size) + "]";
        calls.push_back(call);
    }
    void receive_mark(uint64_t s, uint64_t r) override
    {
        calls.push_back("mark " + std::to_string(s) + " " + std::to_string(r));
    }
    void receive_alloc(uint64_t s) override
    {
        calls.push_back("alloc " + std::to_string(s));
    }
    void receive_unbind(uint64_t s) override
    {
        calls.push_back("unbind " + std::to_string(s));
    }
    // Keeps the numeric code and drops the explanation, so the expected outcomes do not depend on
    // its wording.
    void receive_bad_message(ProtocolError error, const std::string&) override
    {
        calls.push_back("bad " + std::to_string(int(error)));
    }
};

// Gives the one recorded call, or "calls: N" when there were none or several, so a message that is
// silently dropped or reported twice fails the comparison. The handler is new each time while the
// protocol is the caller's, reused from message to message.
std::string parse(ServerProtocol& protocol, const std::string& message)
{
    RecordingServerHandler handler;
    protocol.parse_message(handler, message.data(), message.size());
    return handler.calls.size() == 1 ? handler.calls[0] : "calls: " + std::to_string(handler.calls.size());
}

// The client's parser, recording what it was given.
struct RecordingClientHandler : ProtocolInputHandler {
    std::string call;
    // Each entry is "server version/last integrated client version/origin file:bytes". The bytes
    // are copied into the string, so they can still be compared after the parser has returned.
    std::vector<std::string> changesets;
    ProgressRecord progress;

    void receive_download(uint64_t s, const ProgressRecord& p, const std::vector<DownloadedChangeset>& c) override
    {
        call = "download " + std::to_string(s);
        progress = p;
        for (const auto& d : c)
            changesets.push_back(std::to_string(d.server_version) + "/" +
                                 std::to_string(d.last_integrated_client_version) + "/" +
                                 std::to_string(d.origin_file_ident) + ":" + std::string(d.data, d.size));
    }
    void receive_unbound(uint64_t s) override
    {
        call = "unbound " + std::to_string(s);
    }
    // The text comes as pointer and length and is copied by that length, so it need not end in a
    // null.
    void receive_error(int code, const char* m, size_t n, bool t, uint64_t s) override
    {
        call = "error " + std::to_string(code) + " " + std::string(m, n) + " " + std::to_string(t) + " " +
               std::to_string(s);
    }
    void receive_mark(uint64_t s, uint64_t r) override
    {
        call = "mark " + std::to_string(s) + " " + std::to_string(r);
    }
    void receive_alloc(uint64_t, uint64_t) override
    {
        call = "alloc";
    }
    void receive_ident(uint64_t s, uint64_t f, int64_t salt) override
    {
        call = "ident " + std::to_string(s) + " " + std::to_string(f) + " " + std::to_string(salt);
    }
    void receive_pong(int64_t t) override
    {
        call = "pong " + std::to_string(t);
    }
    // Writes a code alone, whereas receive_error adds text, flag and session, so a message the
    // client's parser rejects cannot pass for an ERROR the server sent.
    void handle_protocol_error(Client::Error e) override
    {
        call = "error " + std::to_string(int(e));
    }
};

} // namespace

// Each message is written by the client's codec into one reused buffer, which is reset before the
// next, and parsed by one ServerProtocol. The field values within a message mostly differ, so that
// swapped fields show in the recorded line.
TEST(ServerProtocol, ReadsWhatTheClientWrites)
{
    test::RecordingLogger logger;
    ProtocolCodec codec(logger);
    ServerProtocol protocol;
    ProtocolCodec::OutputBuffer out;
    const auto written = [&] { return std::string(out.data(), out.size()); };

    out.reset();
    // The path holds a space on purpose: path and token are split by the lengths given in the
    // head, not by separators.
    codec.make_bind_message(out, 3, "/a b", "tok", true);
    EXPECT_EQ(parse(protocol, written()), "bind 3 /a b tok 1");
    out.reset();
    codec.make_refresh_message(out, 3, "new");
    EXPECT_EQ(parse(protocol, written()), "refresh 3 new");
    out.reset();
    ProgressRecord progress;
    progress.download_server_version = 5;
    progress.download_client_version = 4;
    progress.latest_server_version = 6;
    progress.latest_server_version_salt = -9;
    codec.make_ident_message(out, 3, ClientFileIdentity{8, -7}, progress);
    EXPECT_EQ(parse(protocol, written()), "ident 3 8 -7 5 4 6 -9");
    out.reset();
    codec.make_mark_message(out, 3, 2);
    EXPECT_EQ(parse(protocol, written()), "mark 3 2");
    out.reset();
    codec.make_unbind_message(out, 3);
    EXPECT_EQ(parse(protocol, written()), "unbind 3");

    // Small and compressed UPLOAD bodies.
    for (size_t size : {size_t(10), size_t(5000)}) {
        out.reset();
        auto builder = codec.make_upload_message_builder();
        const std::string bytes(size, 'q');
        builder.add_changeset(1, 0, 11, 0, bytes.data(), bytes.size());
        // An empty changeset at the very end of the body: the parser must still report it, with
        // size 0, though no bytes follow its head.
        builder.add_changeset(2, 3, 12, 0, "", 0);
        builder.make_upload_message(out, 3);
        // The size expected is that of the changeset before compression, for the 5000 bytes as for
        // the 10.
        EXPECT_EQ(parse(protocol, written()), "upload 3 [1 0 11 0 " + std::to_string(size) + "] [2 3 12 0 0]");
    }

    int64_t timestamp = 0, rtt = 0;
    out.reset();
    codec.make_ping(out, 123, -4);
    // A ping does not go through a handler: parse_ping is static and returns its two numbers
    // through the references, with false for a malformed one.
    ASSERT_TRUE(ServerProtocol::parse_ping(out.data(), out.size(), timestamp, rtt));
    EXPECT_EQ(timestamp, 123);
    EXPECT_EQ(rtt, -4);
    // The first text lacks the closing line feed and the second has a byte after it; both are
    // refused although their numbers can be read.
    EXPECT_FALSE(ServerProtocol::parse_ping("1 2", 3, timestamp, rtt));
    EXPECT_FALSE(ServerProtocol::parse_ping("1 2\nx", 5, timestamp, rtt));
}

TEST(ServerProtocol, RefusesMalformedMessages)
{
    std::vector<char> deflated;
    util::compression::CompressMemoryArena arena;
    // 13 bytes: 10 for the head "1 0 0 0 3 " with its closing space, and 3 for "abc". The UPLOAD
    // cases below announce this size, or 14 to be wrong by one.
    const std::string entry = "1 0 0 0 3 abc";
    const size_t n = util::compression::allocate_and_compress(arena, entry.data(), entry.size(), deflated);
    // Takes just the n bytes the compressor reports, as the vector may be larger than its output.
    const std::string deflated_entry(deflated.data(), n);
    const std::string n_text = std::to_string(n);

    struct Case {
        // A std::string keeps its own length, so compressed bytes that happen to be zero do not
        // cut the message short.
        std::string message;
        std::string outcome;
    };
    // An unknown or capitalised message name gives 102 and a malformed head 103. An UPLOAD head
    // holds the session, the compression flag, the plain size and the compressed size. A body that
    // does not decompress to the announced size gives 110, a line feed where a changeset's head
    // needs a space 111, and a changeset claiming 4 bytes with 3 left 112. The huge plain size
    // gives 104 rather than 110, though its body "abc" is as undecodable as in the case before.
    const Case cases[] = {
        {"", "bad 102"},
        {"Mark 1 1\n", "bad 102"},
        {"hello 1\n", "bad 102"},
        {"mark 1 1", "bad 103"},          // no line feed
        {"mark 1  1\n", "bad 103"},       // two spaces
        {"mark 1 01\n", "bad 103"},       // a leading zero
        {"mark 1 +1\n", "bad 103"},       // a sign
        {"mark 1 1\nx", "bad 103"},       // a byte after the head
        {"mark 1 1\r\n", "bad 103"},      // a carriage return
        {"mark 1 18446744073709551616\n", "bad 103"}, // above 64 bits
        {"bind 1 2 0 2\n/a", "bad 103"},  // a flag of 2
        {"bind 1 2 1 0\n/a", "bad 103"},  // the body one byte short
        {"bind 1 2 1 0\n/abc", "bad 103"}, // one byte long
        {"ident 1 2 -0 0 0 0 0\n", "bad 103"},
        {"upload 1 0 13 0\n1 0 0 0 3 abc", "upload 1 [1 0 0 0 3]"},
        {"upload 1 0 13 0\n1 0 0 0 3\nabc", "bad 111"},
        {"upload 1 0 13 0\n1 0 0 0 4 abc", "bad 112"},
        {"upload 1 1 13 " + n_text + "\n" + deflated_entry, "upload 1 [1 0 0 0 3]"},
        {"upload 1 1 14 " + n_text + "\n" + deflated_entry, "bad 110"},
        {"upload 1 1 13 3\nabc", "bad 110"},
        {"upload 1 1 99999999999 3\nabc", "bad 104"},
        {"alloc 1\n", "alloc 1"},
    };
    // One parser takes all the cases in turn, so a refused message must leave nothing behind that
    // spoils the next; the valid ALLOC at the end follows several refusals.
    ServerProtocol protocol;
    for (const Case& c : cases)
        EXPECT_EQ(parse(protocol, c.message), c.outcome) << c.message;
}

TEST(ServerProtocol, TheClientReadsWhatTheServerWrites)
{
    test::RecordingLogger logger;
    ProtocolCodec codec(logger);
    ServerProtocol protocol;
    // Not cleared between messages: each make_ function must replace what it held, since the
    // client is given the whole string.
    std::string out;
    // Parses out with a fresh handler and returns it by value, so nothing recorded from an earlier
    // message can be mistaken for this one.
    const auto client_reads = [&] {
        RecordingClientHandler handler;
        codec.parse_message(handler, out.data(), out.size());
        return handler;
    };

    ServerProtocol::make_ident(out, 2, ClientFileIdentity{7, -5});
    EXPECT_EQ(client_reads().call, "ident 2 7 -5");
    ServerProtocol::make_mark(out, 2, 9);
    EXPECT_EQ(client_reads().call, "mark 2 9");
    ServerProtocol::make_unbound(out, 2);
    EXPECT_EQ(client_reads().call, "unbound 2");
    // The client sees the code, the text, the flag as 1 and then the session, which gives "error
    // 201 why 1 2".
    ServerProtocol::make_error(out, 201, "why", true, 2);
    EXPECT_EQ(client_reads().call, "error 201 why 1 2");

    // Bodies below and above the compression threshold.
    for (size_t size : {size_t(10), size_t(4000)}) {
        // The batch refers to these two by pointer, so they must live until make_download has
        // written the message.
        ServerChangeset first, second;
        first.server_version = 3;
        first.origin_file_ident = 5;
        first.changeset = std::string(size, 'z');
        // Its changeset is left empty, so the client must report "4/2/6:" with nothing after the
        // colon.
        second.server_version = 4;
        second.origin_file_ident = 6;
        DownloadBatch batch;
        batch.entries = {{&first, 1}, {&second, 2}};
        batch.progress.latest_server_version = 4;
        batch.progress.latest_server_version_salt = -1;
        batch.progress.download_server_version = 4;
        batch.progress.download_client_version = 2;
        batch.progress.upload_client_version = 2;
        batch.progress.upload_server_version = 1;
        batch.progress.downloadable_bytes = 77;
        protocol.make_download(out, 2, batch);
        // rfind with position 0 tests for a prefix. After the session 2 come the download versions
        // 4 and 2, the latest version 4 with salt -1, the upload versions 2 and 1, the 77 bytes to
        // come and the compression flag: 1 for the body of over 4000 bytes, 0 for the short one.
        // The sizes that follow are not compared, as the compressed one is not known here.
        EXPECT_EQ(out.rfind(size > 1024 ? "download 2 4 2 4 -1 2 1 77 1 " : "download 2 4 2 4 -1 2 1 77 0 ", 0), 0u)
            << out.substr(0, 40);
        const RecordingClientHandler read = client_reads();
        EXPECT_EQ(read.call, "download 2");
        // The same text is expected for both sizes, so compression must not show in what the
        // client receives. The 1 and 2 in the middle are the client versions given with each batch
        // entry.
        EXPECT_EQ(read.changesets, (std::vector<std::string>{"3/1/5:" + first.changeset, "4/2/6:"}));
        EXPECT_EQ(read.progress.downloadable_bytes, 77);
    }
}
