/*
 * Checks the codec of the Ombix sync client from both sides: text fed to the parsers must reach
 * the handler as the right call, and the writers must produce exact bytes. On the reading side, a
 * recording handler turns callbacks into strings, protocol errors included, so that a whole
 * outcome can be compared as one line. On the writing side, the bytes in an output buffer are
 * compared with literal messages. Compressed bodies are made with the library's own compression
 * helper, and limits are tested on both sides of their boundary. A logger is passed to each codec
 * and prints nothing.
 */
#include "sync/client/protocol_codec.hpp"
#include "sync/client/protocol_error.hpp"

#include "core/util/net/compression.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::sync;

namespace {

// Silent twice over: the level is off, and do_log, which has to be overridden, has an empty body.
class NullLogger : public util::RootLogger {
public:
    NullLogger()
        : util::RootLogger(Level::off)
    {
    }

protected:
    void do_log(Level, const std::string&) override {}
};

// Each call as one line of text; changesets as "[server_version client_version
// timestamp file original_size:bytes]".
class RecordingHandler : public ProtocolInputHandler {
public:
    // Grows by one entry per callback and is never cleared, so the tests use a fresh handler for
    // each message and read calls[0].
    std::vector<std::string> calls;

    void receive_download(uint64_t session, const ProgressRecord& p,
                          const std::vector<DownloadedChangeset>& changesets) override
    {
        // The order here is the order of the numbers in the message head, so a parser that swaps
        // two fields changes the text. In "download 1 7 2 7 -5 3 6 100", 1 is the session, 7 and 2
        // the download versions, 7 and -5 the latest server version and its salt, 3 and 6 the
        // upload versions, and 100 the downloadable bytes.
        std::string text = "download " + std::to_string(session);
        // A braced list needs a single element type, hence the casts of the version numbers. A
        // version above the int64_t maximum would show up as negative; the tests here stay far
        // below that.
        for (int64_t n : {int64_t(p.download_server_version), int64_t(p.download_client_version),
                          int64_t(p.latest_server_version), p.latest_server_version_salt,
                          int64_t(p.upload_client_version), int64_t(p.upload_server_version), p.downloadable_bytes})
            text += " " + std::to_string(n);
        // The original size is a number from the entry's header, while the text after the colon
        // has c.size bytes. The two may differ: an entry "1 2 3 4 5 3 abc" is recorded as "[1 2 3
        // 4 5:abc]".
        for (const DownloadedChangeset& c : changesets)
            text += " [" + std::to_string(c.server_version) + " " + std::to_string(c.last_integrated_client_version) +
                    " " + std::to_string(c.origin_timestamp) + " " + std::to_string(c.origin_file_ident) + " " +
                    std::to_string(c.original_changeset_size) + ":" + std::string(c.data, c.size) + "]";
        calls.push_back(text);
    }
    void receive_unbound(uint64_t session) override
    {
        calls.push_back("unbound " + std::to_string(session));
    }
    void receive_error(int code, const char* message, size_t size, bool try_again, uint64_t session) override
    {
        // The message is built from pointer and size, since its length comes from the head and no
        // terminating null is relied on. The quotes make an empty message visible as ''. The flag
        // prints as 0 or 1.
        calls.push_back("error " + std::to_string(code) + " '" + std::string(message, size) + "' " +
                        std::to_string(try_again) + " " + std::to_string(session));
    }
    void receive_mark(uint64_t session, uint64_t request) override
    {
        calls.push_back("mark " + std::to_string(session) + " " + std::to_string(request));
    }
    void receive_alloc(uint64_t session, uint64_t file) override
    {
        calls.push_back("alloc " + std::to_string(session) + " " + std::to_string(file));
    }
    void receive_ident(uint64_t session, uint64_t file, int64_t salt) override
    {
        calls.push_back("ident " + std::to_string(session) + " " + std::to_string(file) + " " + std::to_string(salt));
    }
    void receive_pong(int64_t timestamp) override
    {
        calls.push_back("pong " + std::to_string(timestamp));
    }
    void handle_protocol_error(Client::Error error) override
    {
        // Errors go into the same list as ordinary calls, so a message that is partly delivered
        // and then rejected would leave two entries and not pass as a clean failure.
        calls.push_back("fail " + std::to_string(int(error)));
    }
};

// Runs one message through a new codec and handler. Exactly one callback is expected, whether a
// result or an error; any other number comes back as "calls: N", which matches no row of the
// table, so silence and double reports both fail.
std::string parse(const std::string& message)
{
    NullLogger logger;
    ProtocolCodec codec(logger);
    RecordingHandler handler;
    codec.parse_message(handler, message.data(), message.size());
    return handler.calls.size() == 1 ? handler.calls[0] : "calls: " + std::to_string(handler.calls.size());
}

// Gives the compressed form of a text for building input and for checking output. The returned
// size, not the size of the vector, tells how many bytes belong to the stream.
std::string compress(const std::string& text)
{
    util::compression::CompressMemoryArena arena;
    std::vector<char> out;
    const size_t size = util::compression::allocate_and_compress(arena, text.data(), text.size(), out);
    return std::string(out.data(), size);
}

// One row of the parser table: a label for the failure output, the raw message, and the single
// line that the recording handler must end up with.
struct ParseCase {
    const char* what;
    std::string message;
    std::string expected;
};

} // namespace

TEST(ProtocolCodec, ParserTable)
{
    // Two entries back to back. Each has six numbers, every one followed by a space, and then as
    // many bytes as the sixth number says. Nothing separates the entries: after "abc" the next
    // header begins at once with 7.
    const std::string body = "1 2 3 4 5 3 abc7 0 0 0 9 2 xy";
    const std::string zipped = compress(body);
    // The head up to the downloadable bytes. A row adds the compression flag, the plain size of
    // the body and its compressed size, then a line feed. The plain and the compressed row must
    // give the same result.
    const std::string head = "download 1 7 2 7 -5 3 6 100 ";
    // The expected number tells which check rejects the message: 101 an unknown keyword, 102 a
    // malformed head or a body whose length does not match it, 103 an announced size over the
    // limit, 108 a broken changeset header, 109 a changeset longer than what is left of the body,
    // 111 server version 0, 114 an unaccepted error code, 115 a body that does not inflate to
    // exactly the announced size.
    const ParseCase cases[] = {
        // Well-formed messages.
        {"empty download", "download 1 0 0 0 0 0 0 0 0 0 0\n", "download 1 0 0 0 0 0 0 0"},
        {"download with changesets", head + "0 " + std::to_string(body.size()) + " 0\n" + body,
         "download 1 7 2 7 -5 3 6 100 [1 2 3 4 5:abc] [7 0 0 0 9:xy]"},
        {"compressed download", head + "1 " + std::to_string(body.size()) + " " + std::to_string(zipped.size()) +
                                    "\n" + zipped,
         "download 1 7 2 7 -5 3 6 100 [1 2 3 4 5:abc] [7 0 0 0 9:xy]"},
        {"empty changeset at the end", "download 1 0 0 0 0 0 0 0 0 12 0\n1 0 0 0 0 0 ", "download 1 0 0 0 0 0 0 0 [1 0 0 0 0:]"},
        {"unbound", "unbound 18446744073709551615\n", "unbound 18446744073709551615"},
        {"error", "error 202 5 1 3\nhello", "error 202 'hello' 1 3"},
        {"connection error code", "error 100 0 0 0\n", "error 100 '' 0 0"},
        {"mark", "mark 2 9\n", "mark 2 9"},
        {"alloc", "alloc 2 77\n", "alloc 2 77"},
        {"ident", "ident 2 5 -9223372036854775808\n", "ident 2 5 -9223372036854775808"},

        // Unknown keywords.
        {"empty message", "", "fail 101"},
        {"leading space", " unbound 1\n", "fail 101"},
        {"capital letter", "Unbound 1\n", "fail 101"},
        {"upload is the client's", "upload 1 0 0 0\n", "fail 101"},
        {"keyword alone", "pong", "fail 101"},

        // Heads, sizes and fields.
        {"unbound with a trailing space", "unbound 1 \n", "fail 102"},
        {"unbound without line feed", "unbound 1", "fail 102"},
        {"unbound with trailing byte", "unbound 1\nx", "fail 102"},
        {"two spaces", "unbound  1\n", "fail 102"},
        {"tab", "unbound\t1\n", "fail 102"},
        {"carriage return", "unbound 1\r\n", "fail 102"},
        {"plus sign", "unbound +1\n", "fail 102"},
        {"negative unsigned", "unbound -1\n", "fail 102"},
        {"u64 overflow", "unbound 18446744073709551616\n", "fail 102"},
        {"s64 overflow", "ident 2 5 9223372036854775808\n", "fail 102"},
        {"s64 underflow", "ident 2 5 -9223372036854775809\n", "fail 102"},
        {"int overflow", "error 2147483648 0 0 0\n", "fail 102"},
        {"missing field", "mark 2\n", "fail 102"},
        {"extra field", "alloc 2 3 4\n", "fail 102"},
        {"letters", "mark 2 x\n", "fail 102"},
        {"download body one byte longer", "download 1 0 0 0 0 0 0 0 0 0 0\nx", "fail 102"},
        {"download body short", "download 1 0 0 0 0 0 0 0 0 5 0\nabcd", "fail 102"},
        {"error message one byte short", "error 202 5 1 3\nhell", "fail 102"},
        {"try_again 2", "error 202 0 2 3\n", "fail 102"},
        {"compressed size counts when compressed", "download 1 0 0 0 0 0 0 0 1 3 0\nabc", "fail 102"},

        // Codes, changeset headers and compression.
        {"unknown error code", "error 300 0 1 0\n", "fail 114"},
        {"code between ranges", "error 114 0 0 0\n", "fail 114"},
        {"line feed after the last size", "download 1 0 0 0 0 0 0 0 0 12 0\n1 0 0 0 0 0\n", "fail 108"},
        {"changeset header cut short", "download 1 0 0 0 0 0 0 0 0 4 0\n1 0 ", "fail 108"},
        {"changeset past the body", "download 1 0 0 0 0 0 0 0 0 14 0\n1 0 0 0 0 3 ab", "fail 109"},
        {"server version 0", "download 1 0 0 0 0 0 0 0 0 14 0\n0 0 0 0 0 2 ab", "fail 111"},
        {"not a zlib stream", "download 1 0 0 0 0 0 0 0 1 3 3\nabc", "fail 115"},
        {"inflates short of the announced size",
         head + "1 " + std::to_string(body.size() + 1) + " " + std::to_string(zipped.size()) + "\n" + zipped,
         "fail 115"},
        {"inflates beyond the announced size",
         head + "1 " + std::to_string(body.size() - 1) + " " + std::to_string(zipped.size()) + "\n" + zipped,
         "fail 115"},
        {"announced size above the limit", "download 1 0 0 0 0 0 0 0 1 18446744073709551615 3\nabc", "fail 103"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    for (const ParseCase& c : cases)
        EXPECT_EQ(parse(c.message), c.expected) << c.what;
}

// The limit on an inflated DOWNLOAD body is the codec's setting.
TEST(ProtocolCodec, InflatedBodyLimit)
{
    NullLogger logger;
    ProtocolCodec codec(logger, 1000);
    EXPECT_EQ(codec.max_message_size(), 1000u);
    // One changeset whose entry fills `size` bytes.
    auto body_of = [](size_t size) {
        // The prefix is 8 bytes for "1 0 0 0 " and 4 for each of the two sizes with its space. For
        // 1000 this gives n = 984, for 1001 it gives 985. The 16 holds only while n has three
        // digits; the ASSERT on body.size() catches other choices.
        const size_t n = size - 16; // "1 0 0 0 NNN NNN " for three-digit sizes
        return "1 0 0 0 " + std::to_string(n) + " " + std::to_string(n) + " " + std::string(n, 'c');
    };
    // Exactly the limit is accepted and one byte more is refused. The limit concerns the inflated
    // size: the run of equal letters compresses to far less than 1000 bytes in both cases.
    for (size_t size : {size_t(1000), size_t(1001)}) {
        const std::string body = body_of(size);
        ASSERT_EQ(body.size(), size);
        const std::string zipped = compress(body);
        const std::string message = "download 1 1 0 1 0 0 0 0 1 " + std::to_string(size) + " " +
                                    std::to_string(zipped.size()) + "\n" + zipped;
        RecordingHandler handler;
        codec.parse_message(handler, message.data(), message.size());
        ASSERT_EQ(handler.calls.size(), 1u);
        // Compares just the start of the line, up to the original size of 984, and leaves out the
        // long run of letters.
        if (size == 1000)
            EXPECT_EQ(handler.calls[0].rfind("download 1 1 0 1 0 0 0 0 [1 0 0 0 984:", 0), 0u);
        else
            EXPECT_EQ(handler.calls[0], "fail " + std::to_string(int(Client::Error::limits_exceeded)));
    }
    // Without a second argument the codec takes the client's default limit.
    EXPECT_EQ(ProtocolCodec(logger).max_message_size(), Client::default_max_message_size);
}

TEST(ProtocolCodec, PongPayload)
{
    NullLogger logger;
    ProtocolCodec codec(logger);
    // A pong payload is one signed number and a line feed, with no keyword and no session, and has
    // its own entry point. A missing line feed, bytes after it, an empty number and a second
    // number are all syntax errors.
    const std::pair<std::string, std::string> cases[] = {
        {"123\n", "pong 123"},      {"-4\n", "pong -4"},  {"123", "fail 102"},
        {"123\nx", "fail 102"},     {"\n", "fail 102"},   {"1 2\n", "fail 102"},
    };
    for (const auto& [payload, expected] : cases) {
        RecordingHandler handler;
        codec.parse_pong(handler, payload.data(), payload.size());
        ASSERT_EQ(handler.calls.size(), 1u) << payload;
        EXPECT_EQ(handler.calls[0], expected) << payload;
    }
}

TEST(ProtocolCodec, WritersGiveExactBytes)
{
    NullLogger logger;
    ProtocolCodec codec(logger);
    ProtocolCodec::OutputBuffer out;
    // Copies the current content by size, so the buffer has to be reset before each writer for the
    // result to show one message alone.
    auto bytes = [&] { return std::string(out.data(), out.size()); };

    out.reset();
    codec.make_bind_message(out, 1, "/a/b", "tok", true);
    // The sizes of path and token, 4 and 3, stand in the head because the body joins the two
    // strings without a separator; "/a/btok" could not be split otherwise. With both empty, the
    // message ends at the line feed.
    EXPECT_EQ(bytes(), "bind 1 4 3 1\n/a/btok");
    out.reset();
    codec.make_bind_message(out, 18446744073709551615u, "", "", false);
    EXPECT_EQ(bytes(), "bind 18446744073709551615 0 0 0\n");
    out.reset();
    codec.make_refresh_message(out, 3, "token");
    EXPECT_EQ(bytes(), "refresh 3 5\ntoken");

    ProgressRecord progress;
    progress.latest_server_version = 40;
    progress.latest_server_version_salt = -7;
    progress.download_server_version = 30;
    progress.download_client_version = 20;
    progress.upload_client_version = 99; // not part of IDENT
    out.reset();
    // The lowest int64_t value is written as a subtraction because its digits without the sign do
    // not fit the type. The salt of the file comes right after its number; the progress follows as
    // download versions 30 and 20, then the latest server version 40 with its salt -7.
    codec.make_ident_message(out, 2, ClientFileIdentity{5, -9223372036854775807 - 1}, progress);
    EXPECT_EQ(bytes(), "ident 2 5 -9223372036854775808 30 20 40 -7\n");

    out.reset();
    codec.make_mark_message(out, 2, 10);
    EXPECT_EQ(bytes(), "mark 2 10\n");
    out.reset();
    codec.make_alloc_message(out, 2);
    EXPECT_EQ(bytes(), "alloc 2\n");
    out.reset();
    codec.make_unbind_message(out, 2);
    EXPECT_EQ(bytes(), "unbind 2\n");
    out.reset();
    codec.make_ping(out, 1234, 0);
    // Like a pong, a ping has no keyword: just the two numbers and a line feed.
    EXPECT_EQ(bytes(), "1234 0\n");

    EXPECT_EQ(ProtocolCodec::make_authorization_value("a.b"), "Ombix-Access-Token version=1 token=\"a.b\"");
    EXPECT_STREQ(ProtocolCodec::websocket_subprotocol(), "net.ombix.sync.24");
}

TEST(ProtocolCodec, UploadCompressionAtTheThreshold)
{
    NullLogger logger;
    ProtocolCodec codec(logger);
    ProtocolCodec::OutputBuffer out;

    // One entry "1 2 3 0 NNNN " (13 bytes) and its changeset make a body of `body_size` bytes.
    auto upload = [&](size_t body_size, char fill) {
        // The 13 is 8 bytes for "1 2 3 0 ", four digits and a space, so it fits changesets of 1000
        // to 9999 bytes. A body of 1024 bytes carries a changeset of 1011.
        const std::string entry_head = "1 2 3 0 " + std::to_string(body_size - 13) + " ";
        const std::string cs(body_size - 13, fill);
        ProtocolCodec::UploadMessageBuilder builder = codec.make_upload_message_builder();
        builder.add_changeset(1, 2, 3, 0, cs.data(), cs.size());
        EXPECT_EQ(builder.num_changesets(), 1u);
        out.reset();
        builder.make_upload_message(out, 7);
        // Returns the message next to the plain body it was made from. Both are copies, so the
        // next call may reset the shared buffer.
        return std::make_pair(std::string(out.data(), out.size()), entry_head + cs);
    };

    // A body of 1024 bytes still goes out plain even though it would compress well: flag 0, and 0
    // as the compressed size.
    auto [at_threshold, body1024] = upload(1024, 'a');
    ASSERT_EQ(body1024.size(), 1024u);
    EXPECT_EQ(at_threshold, "upload 7 0 1024 0\n" + body1024);

    // One byte more and the flag becomes 1, with both sizes in the head. The comparison is byte
    // for byte, so the codec has to compress just as the helper above does.
    auto [compressed, body1025] = upload(1025, 'a');
    ASSERT_EQ(body1025.size(), 1025u);
    const std::string zipped = compress(body1025);
    EXPECT_EQ(compressed, "upload 7 1 1025 " + std::to_string(zipped.size()) + "\n" + zipped);

    // Random bytes do not deflate: sent as they are.
    std::mt19937 random(5);
    // 3000 bytes are well over the threshold, so it is the poor result of compression that keeps
    // this body plain. The fixed seed makes the bytes the same on every run.
    std::string noise(3000, '\0');
    for (char& c : noise)
        c = char(random());
    ProtocolCodec::UploadMessageBuilder builder = codec.make_upload_message_builder();
    builder.add_changeset(9, 8, 7, 6, noise.data(), noise.size());
    builder.add_changeset(10, 8, 7, 0, "xyz", 3);
    out.reset();
    builder.make_upload_message(out, 1);
    // The second header follows the noise directly, and the noise may itself contain digits or
    // spaces; only the size 3000 marks its end. The body is 13 + 3000 + 11 + 3 = 3027 bytes.
    const std::string body = "9 8 7 6 3000 " + noise + "10 8 7 0 3 xyz";
    EXPECT_EQ(std::string(out.data(), out.size()), "upload 1 0 " + std::to_string(body.size()) + " 0\n" + body);
}

// A changeset is taken while the message, were it sent uncompressed with its
// longest numbers, stays within what a server takes in one UPLOAD; the room
// left counts what the body already holds.
TEST(ProtocolCodec, UploadRoomEndsAtTheServersLimit)
{
    NullLogger logger;
    ProtocolCodec codec(logger);
    ProtocolCodec::OutputBuffer out;
    // The largest uint64_t has 20 digits, so these numbers give the longest header and head that
    // can occur.
    const uint64_t longest = std::numeric_limits<uint64_t>::max();
    const size_t largest = ProtocolCodec::max_upload_changeset_size;

    ProtocolCodec::UploadMessageBuilder builder = codec.make_upload_message_builder();
    EXPECT_FALSE(builder.has_room_for(largest + 1));
    // Adding a header size to this value would wrap around to a small number, so the check must
    // refuse it without relying on such a sum.
    EXPECT_FALSE(builder.has_room_for(std::numeric_limits<size_t>::max()));
    ASSERT_TRUE(builder.has_room_for(largest));
    const std::string changeset(largest, 'c');
    builder.add_changeset(longest, longest, longest, longest, changeset.data(), changeset.size());
    // The body now holds the changeset and its header, which is more than the largest changeset
    // size. Computing the room left by unsigned subtraction would wrap here, and even an empty
    // changeset must be refused.
    EXPECT_FALSE(builder.has_room_for(0));
    builder.make_upload_message(out, longest);
    // Compressed; its head names the body's size, which decides the size uncompressed.
    const std::string head(out.data(), std::find(out.data(), out.data() + out.size(), '\n') + 1);
    const std::string prefix = "upload " + std::to_string(longest) + " 1 ";
    ASSERT_EQ(head.compare(0, prefix.size(), prefix), 0) << head;
    // The number parsed is the plain size; stoull stops at the space before the compressed size.
    const size_t body_size = std::stoull(head.substr(prefix.size()));
    // Four numbers of 20 digits with a space each make 4 * 21 = 84 bytes; the changeset's size and
    // its space come on top.
    EXPECT_EQ(body_size, largest + 4 * 21 + std::to_string(largest).size() + 1);
    // Rebuilds the head that the same body would have uncompressed, since the limit has to hold
    // for that form too.
    const std::string plain_head = "upload " + std::to_string(longest) + " 0 " + std::to_string(body_size) + " 0\n";
    EXPECT_LE(plain_head.size() + body_size, ProtocolCodec::max_upload_message_size);

    // "1 0 0 0 3 abc": 13 bytes held.
    ProtocolCodec::UploadMessageBuilder second = codec.make_upload_message_builder();
    second.add_changeset(1, 0, 0, 0, "abc", 3);
    // The bytes held and the new changeset together may reach the largest size exactly: 13 +
    // (largest - 13) fits, one more does not.
    EXPECT_TRUE(second.has_room_for(largest - 13));
    EXPECT_FALSE(second.has_room_for(largest - 12));
}

TEST(ProtocolCodec, ReusedCodecParsesLargeThenSmallCompressedBodies)
{
    NullLogger logger;
    ProtocolCodec codec(logger);
    // Large, small, then larger again on one codec: bytes left over from the 5000 must not show in
    // the 10, and room made for earlier bodies must not limit the 70000.
    for (size_t n : {5000u, 10u, 70000u}) {
        const std::string changeset(n, 'q');
        // The original size is 0 while the real size is n, so the expected text has 0 before the
        // colon and n letters after it. For n = 10 the body is 10 + 3 + 10 = 23 bytes.
        const std::string body = "4 0 0 0 0 " + std::to_string(n) + " " + changeset;
        const std::string zipped = compress(body);
        const std::string message = "download 3 0 0 0 0 0 0 0 1 " + std::to_string(body.size()) + " " +
                                    std::to_string(zipped.size()) + "\n" + zipped;
        RecordingHandler handler;
        codec.parse_message(handler, message.data(), message.size());
        ASSERT_EQ(handler.calls.size(), 1u);
        EXPECT_EQ(handler.calls[0], "download 3 0 0 0 0 0 0 0 [4 0 0 0 0:" + changeset + "]");
    }
}
