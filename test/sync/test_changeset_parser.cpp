/*
 * Feeds bytes to parse_changeset and checks either the changeset it builds or the exact message of
 * the BadChangesetError it throws. Input arrives in blocks of a chosen size, because the result
 * must not depend on where a block ends inside an integer or a text. Random changesets test the
 * round trip and shorter prefixes, while hand-written hex covers malformed input, unusual but
 * accepted forms, and size limits.
 */
#include "sync/changeset_parser.hpp"

#include "core/impl/input_stream.hpp"
#include "test/support/changeset_test_util.hpp"
#include "test/support/message_of.hpp"
#include "test/support/test_seed.hpp"

#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;
using test::from_hex;

namespace {

using I = Instruction;

// Parser errors pass through to the caller, which error_of relies on. Block size 1 puts a border
// between all bytes; the largest size_t hands the input over in one piece.
Changeset parse_in_blocks(const std::string& bytes, size_t block_size)
{
    Changeset c;
    test::BlockInputStream input(bytes, block_size);
    parse_changeset(input, c);
    return c;
}

Changeset parse_hex(const std::string& hex)
{
    return parse_in_blocks(from_hex(hex), std::numeric_limits<size_t>::max());
}

// Gives the text of the error, or "no exception" if the bytes parse; the parsed changeset is
// thrown away.
std::string error_of(const std::string& bytes, size_t block_size = std::numeric_limits<size_t>::max())
{
    return test::message_of<BadChangesetError>([&] { parse_in_blocks(bytes, block_size); });
}

// The size of a string operand followed by its bytes.
std::string string_operand(size_t size, char fill = 'x')
{
    ChangesetEncoder encoder;
    encoder.append_uint(size);
    return std::string(encoder.data(), encoder.size()) + std::string(size, fill);
}

// Just the number with no bytes behind it, so a test can claim a size the input does not hold.
std::string uint_form(uint64_t value)
{
    ChangesetEncoder encoder;
    encoder.append_uint(value);
    return std::string(encoder.data(), encoder.size());
}

// Records that bind ids are not instructions, so 3f 00 00 00 00 counts as one. The reference
// points into `c`: a temporary from parse_hex lasts to the end of the full expression, enough for
// a comparison but not for a stored reference. `c` must hold an instruction, since a failed EXPECT
// does not stop the access below.
const Instruction& only(const Changeset& c)
{
    EXPECT_EQ(c.slots().size(), 1u);
    return c.slots().back().at(0);
}

} // namespace

TEST(ChangesetParser, RandomChangesetsReadBackInAnyBlocks)
{
    const uint64_t seed = test::test_seed();
    test::RandomChangesets random(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
        const Changeset original = random.make(rng() % 120, true);
        const std::string bytes = test::encode(original);
        // The same bytes are cut three ways: not at all, after each byte so that every longer
        // integer or text is split, and into random blocks of 1 to 16 bytes.
        for (size_t block_size : {bytes.size() + 1, size_t(1), size_t(1 + rng() % 16)}) {
            const Changeset parsed = parse_in_blocks(bytes, block_size);
            ASSERT_EQ(test::changeset_difference(original, parsed), "")
                << "round " << round << ", blocks of " << block_size;
        }
    }
}

TEST(ChangesetParser, EveryPrefixParsesOrFailsCleanly)
{
    const uint64_t seed = test::test_seed();
    test::RandomChangesets random(seed);
    for (int round = 0; round < 20; ++round) {
        const std::string bytes = test::encode(random.make(30));
        // The full size is left out, as the round trip covers it. A cut between instructions
        // leaves a valid shorter changeset, and n = 0 an empty one, so "no exception" is allowed
        // below.
        for (size_t n = 0; n < bytes.size(); ++n) {
            const std::string prefix = bytes.substr(0, n);
            const std::string error = error_of(prefix, 1 + n % 3);
            // A cut can only end an integer early or leave too few bytes for a text or raw number.
            // Another message, such as "unknown instruction", would mean the parser took the
            // missing part for content.
            ASSERT_TRUE(error == "no exception" || error == "bad log - int decoding failure" ||
                        error == "truncated input")
                << error << " at " << n << " of round " << round;
        }
    }
}

TEST(ChangesetParser, MalformedInputs)
{
    const std::string intern0 = "3f 00 00 "; // binds id 0 to ""
    // Messages are compared exactly, so the order of the parser's checks matters. Inputs that end
    // right after the size f0 ff ff 07 report "string too long", not "truncated input": the limit
    // is checked before the text is read. Likewise 0b 00 03 is refused at the type, though its
    // remaining operands are absent. In 3f ff ff ff ff 10 00 the fifth byte adds 16 * 2^28 = 2^32,
    // too much for an id.
    const struct {
        std::string hex;
        const char* error;
    } cases[] = {
        {"13", "unknown instruction"},
        {"3e", "unknown instruction"},
        {"c0 00", "unknown instruction"}, // 64
        {"c0 02", "unknown instruction"}, // 320: low byte 64
        {"40", "bad log - int decoding failure"},       // unsigned zero with the sign
        {"00", "bad log - int decoding failure"},       // ends after the code
        {"80", "bad log - int decoding failure"},       // ends inside an integer
        {"ff ff ff ff ff ff ff ff ff 02", "bad log - int decoding failure"}, // beyond 64 bits
        {"ff ff ff ff ff ff ff ff ff ff 00", "bad log - int decoding failure"}, // an 11th byte
        {"3f ff ff ff ff 10 00", "bad log - int decoding failure"},   // id beyond 32 bits
        {"3f ff ff ff ff ff 00", "bad log - int decoding failure"},   // a 6th byte for 32 bits
        {intern0 + "02 00 c0 01", "bad log - int decoding failure"},  // flag beyond 8 bits
        {intern0 + "0d 80 01", "bad log - int decoding failure"},     // s8 payload type 128
        {"00 00", "Invalid interned string"},
        {"3f 05 00 00 00", "Invalid interned string"}, // only id 5 is bound
        {intern0 + "00 01", "Invalid interned string"},
        {intern0 + "01 00 00 00 01", "Invalid interned string"},           // SelectField link target
        {intern0 + "02 00 01 01 00 00", "Invalid interned string"},        // primary-key field
        {intern0 + "0b 00 0c 00 01", "Invalid interned string"},           // AddColumn link target
        {intern0 + "06 0c 00 00 00 00 01 00 00", "Invalid interned string"}, // link payload target
        {"3f 00 05 61 62", "truncated input"},
        {intern0 + "06 09 00 00 00 00 00 00", "truncated input"},  // float
        {intern0 + "06 0a 00 00 00 00 00 00 00 00 00 00", "truncated input"}, // double
        {intern0 + "06 04 00 00 00 00 05 01 02", "truncated input"},    // binary
        {"3f 00 f0 ff ff 07", "string too long"},                       // 16,777,200
        {intern0 + "06 02 00 00 00 00 f0 ff ff 07", "string too long"},
        {"04 00 00 02 f0 ff ff 07", "string too long"},
        {intern0 + "08 00 00 00 00 f0 ff ff 07", "string too long"},
        {intern0 + "0b 00 03", "invalid type"},
        {intern0 + "0b 00 0b", "invalid type"},
        {intern0 + "0b 00 0e", "invalid type"},
        {intern0 + "06 03 00 00 00 00", "Unsupported type"},
        {intern0 + "06 3f 00 00 00 00", "Unsupported type"},
        {"0d 41 00 00", "Unsupported type"},
        {"0e 41 00 00", "Unsupported type"},
        {"0e 07 00 00", "Unsupported type"},
        {intern0 + "06 08 00 00 00 00 00 80 80 80 80 08", "timestamp out of range"},     // 2^31
        {intern0 + "06 08 00 00 00 00 00 80 80 80 80 48", "timestamp out of range"},     // below -2^31
    };
    for (const auto& c : cases) {
        // The message must be the same both ways, since the end of a block is not the end of the
        // input.
        const std::string bytes = from_hex(c.hex);
        EXPECT_EQ(error_of(bytes), c.error) << c.hex;
        EXPECT_EQ(error_of(bytes, 1), c.error) << c.hex << " in one-byte blocks";
    }
}

TEST(ChangesetParser, HugeClaimedLengthsAllocateNothingLarge)
{
    // Sizes the input does not back: a buffer reserved up front would be
    // refused by the allocator (and by the sanitizer) long before the input
    // ran out.
    const std::string intern0 = from_hex("3f 00 00");
    // Binary values have no size limit, so these claims get as far as reading the bytes, where
    // only "abc" is left. The largest would also wrap around if a position were added to it.
    for (uint64_t size : {uint64_t(1) << 40, uint64_t(1) << 62, std::numeric_limits<uint64_t>::max()}) {
        const std::string binary = intern0 + from_hex("06 04 00 00 00 00") + uint_form(size) + "abc";
        for (size_t block_size : {std::numeric_limits<size_t>::max(), size_t(1), size_t(2)})
            EXPECT_EQ(error_of(binary, block_size), "truncated input") << size << " in blocks of " << block_size;
    }
    // ef ff ff 07 is 16777199, the largest size a text may have, so this passes the limit and then
    // runs out after three bytes.
    EXPECT_EQ(error_of(from_hex("3f 00 ef ff ff 07") + "abc", 1), "truncated input");
}

TEST(ChangesetParser, AcceptedEdgeForms)
{
    EXPECT_EQ(parse_hex("").slots().size(), 0u);

    // Code 256 has low byte 0.
    EXPECT_EQ(only(parse_hex("3f 00 00 80 02 00")), Instruction(I::SelectTable{InternString(0)}));

    // Kinds 3 and above are a null key.
    for (const char* hex : {"04 00 00 03", "04 00 00 07", "04 00 00 40"})
        EXPECT_EQ(only(parse_hex(hex)), Instruction(I::CreateObject{Payload(), ObjectID(0, 0), true})) << hex;

    // 41 read as an unsigned 64-bit value is 2^64 - 2.
    EXPECT_EQ(only(parse_hex("05 41 00")), Instruction(I::EraseObject{ObjectID(~uint64_t(1), 0)}));

    // Null payloads carry no value.
    EXPECT_EQ(only(parse_hex("3f 00 00 06 41 00 01 02 01")),
              Instruction(I::Set{Payload::implicitly_nullified_link(), ObjectID(1, 2), InternString(0), true}));
    EXPECT_EQ(only(parse_hex("0d 40 01 02")), Instruction(I::ArraySet{Payload(), 1, 2}));
    EXPECT_EQ(only(parse_hex("0e 40 01 02")), Instruction(I::ArrayInsert{Payload(), 1, 2}));

    // Any non-zero flag is true; the primary-key type is not checked.
    EXPECT_EQ(only(parse_hex("3f 00 00 02 00 05 00 e3 00 3f")),
              Instruction(I::AddTable{InternString(0), InternString(0), DataType(99), true, true}));

    // Nanoseconds at the edges of 32 bits.
    EXPECT_EQ(only(parse_hex("3f 00 00 06 08 00 00 00 00 00 ff ff ff ff 07")),
              Instruction(I::Set{Payload(Timestamp(0, 2147483647)), ObjectID(0, 0), InternString(0), false}));
    // 47 is 07 with the sign bit set, so the magnitude is 2^31 - 1 as above and the value is
    // -(2^31 - 1) - 1 = -2^31.
    EXPECT_EQ(only(parse_hex("3f 00 00 06 08 00 00 00 00 00 ff ff ff ff 47")),
              Instruction(I::Set{Payload(Timestamp(0, std::numeric_limits<int32_t>::min())), ObjectID(0, 0),
                                 InternString(0), false}));

    // Ids need not be dense nor bound in order.
    EXPECT_EQ(only(parse_hex("3f 05 00 00 05")), Instruction(I::SelectTable{InternString(5)}));
    EXPECT_EQ(only(parse_hex("3f 01 00 3f 00 00 00 01")), Instruction(I::SelectTable{InternString(1)}));

    // A later record may bind an id again.
    Changeset rebound = parse_hex("3f 00 01 61 3f 00 01 62 00 00");
    // The first record gave id 0 the text "a"; the lookup must find the later one.
    EXPECT_EQ(rebound.get_string(rebound.get_intern_string(InternString(0))), "b");
}

TEST(ChangesetParser, StringSizeLimit)
{
    const size_t limit = 16777199;
    Changeset at_limit = parse_in_blocks(from_hex("3f 00") + string_operand(limit), std::numeric_limits<size_t>::max());
    EXPECT_EQ(at_limit.get_intern_string(InternString(0)).size, limit);

    // All the claimed bytes are present here, so the refusal comes from the size alone. 08 is
    // InsertSubstring, with field, object and position all 0 before the text.
    EXPECT_EQ(error_of(from_hex("3f 00 00 08 00 00 00 00") + string_operand(limit + 1)), "string too long");

    // Binary values have no limit.
    const std::string binary = from_hex("3f 00 00 06 04 00 00 00 00") + string_operand(limit + 1, 'b');
    const Changeset parsed = parse_in_blocks(binary, std::numeric_limits<size_t>::max());
    const Payload& payload = only(parsed).get_as<I::Set>().payload;
    // Stops the test on another type, because the check below reads str_value, which belongs to
    // payloads of text or bytes.
    ASSERT_EQ(payload.type, Payload::Type::Binary);
    EXPECT_EQ(parsed.get_string(payload.str_value), std::string(limit + 1, 'b'));
}
