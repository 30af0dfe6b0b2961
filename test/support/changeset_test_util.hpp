/*
 * Builds changesets from a seed, turns them into bytes and checks two changesets against each
 * other, so that a test can encode, read back and compare. The generator interns a few names
 * first, then draws instructions that refer to those names and append their texts to the
 * changeset's own string buffer. Instructions therefore hold offsets into that buffer, and the
 * comparison has to resolve them through the changeset each came from. The stream cuts encoded
 * bytes into pieces, which lets a reader meet block ends in the middle of a value.
 */
#ifndef OMBIX_TEST_CHANGESET_TEST_UTIL_HPP
#define OMBIX_TEST_CHANGESET_TEST_UTIL_HPP

// Helpers for changeset tests, the changeset fuzz target and the changeset
// benchmark: a blockwise input stream, a comparison by content, and a seeded
// generator of changesets that use every instruction and payload type.

#include "core/impl/input_stream.hpp"
#include "sync/changeset.hpp"
#include "sync/changeset_encoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ombix::test {

/// Hands out `bytes` in blocks of `block_size` (the last one shorter).
class BlockInputStream : public _impl::NoCopyInputStream {
public:
    // Keeps a pointer into `bytes` and no copy, so the string must outlive the stream and stay
    // unchanged. `block_size` must be above zero: with zero, next_block() would hand out empty
    // blocks without end.
    BlockInputStream(const std::string& bytes, size_t block_size) noexcept
        : m_data(bytes.data())
        , m_left(bytes.size())
        , m_block_size(block_size)
    {
    }

    // Ten bytes in blocks of four come out as 4, 4 and 2 bytes; the fourth call returns false and
    // leaves `begin` and `end` as they were.
    bool next_block(const char*& begin, const char*& end) override
    {
        if (m_left == 0)
            return false;
        const size_t n = std::min(m_left, m_block_size);
        begin = m_data;
        end = m_data + n;
        m_data += n;
        m_left -= n;
        return true;
    }

private:
    const char* m_data;
    size_t m_left;
    size_t m_block_size;
};

/// Bytes from hexadecimal text; spaces are ignored.
inline std::string from_hex(const std::string& hex)
{
    std::string bytes;
    // The first digit of a pair waits here; -1 means none is waiting. A space between two digits
    // of a pair does not reset it, and a digit left without a partner at the end adds no byte.
    int high = -1;
    for (char ch : hex) {
        if (ch == ' ')
            continue;
        // Setting bit 0x20 folds upper case into lower: 'B' (0x42) becomes 'b' (0x62), which gives
        // 11. Nothing is checked, so the text may hold only hexadecimal digits and spaces.
        const int digit = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
        if (high < 0) {
            high = digit;
        }
        else {
            bytes += char(high << 4 | digit);
            high = -1;
        }
    }
    return bytes;
}

/// Lower-case hexadecimal, one space between bytes.
inline std::string to_hex(const char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        if (i)
            hex += ' ';
        // The cast comes first because char may be signed: the byte 0xF0 would otherwise be
        // negative and index before the table. With it, the two indexes are 15 and 0.
        hex += digits[uint8_t(data[i]) >> 4];
        hex += digits[uint8_t(data[i]) & 15];
    }
    return hex;
}

inline std::string encode(const sync::Changeset& changeset)
{
    util::StringBuffer out;
    sync::encode_changeset(changeset, out);
    // The size is passed along, so zero bytes in the encoding do not cut the string short; the
    // test for null keeps a null pointer from the string's constructor.
    return std::string(out.data() ? out.data() : "", out.size());
}

/// The byte range an instruction holds (a string or binary payload, or an
/// inserted text), or null.
inline sync::StringBufferRange* string_range(sync::Instruction& instr)
{
    using sync::Instruction;
    using sync::Payload;
    // The result points into `instr` itself, so it lasts only as long as the instruction does, and
    // a caller can overwrite the range through it, as changeset_difference() does.
    Payload* payload = nullptr;
    switch (instr.type) {
        case Instruction::Type::InsertSubstring:
            return &instr.get_as<Instruction::InsertSubstring>().value;
        case Instruction::Type::CreateObject:
            payload = &instr.get_as<Instruction::CreateObject>().payload;
            break;
        case Instruction::Type::Set:
            payload = &instr.get_as<Instruction::Set>().payload;
            break;
        case Instruction::Type::ArraySet:
            payload = &instr.get_as<Instruction::ArraySet>().payload;
            break;
        case Instruction::Type::ArrayInsert:
            payload = &instr.get_as<Instruction::ArrayInsert>().payload;
            break;
        default:
            return nullptr;
    }
    // Both types keep their range in the same member; for other types that member must not be read
    // as a range.
    if (payload->type == Payload::Type::String || payload->type == Payload::Type::Binary)
        return &payload->str_value;
    return nullptr;
}

/// Empty when `a` and `b` hold the same instructions in the same order (slot
/// shapes aside), the same intern ids with the same texts, and the same bytes
/// behind every string range; otherwise the first difference.
inline std::string changeset_difference(const sync::Changeset& a, const sync::Changeset& b)
{
    std::ostringstream why;
    // With equal sizes, looking up each id of `a` in `b` is enough; without this check an
    // additional id in `b` would go unnoticed.
    if (a.intern_strings().size() != b.intern_strings().size())
        return "intern tables differ in size";
    for (const auto& [id, range] : a.intern_strings()) {
        const auto other = b.intern_strings().find(id);
        if (other == b.intern_strings().end())
            return "intern id " + std::to_string(id.value) + " missing";
        if (a.get_string(range) != b.get_string(other->second))
            return "intern id " + std::to_string(id.value) + " has another text";
    }
    auto i = a.begin();
    auto j = b.begin();
    // `n` counts the pairs that matched so far, so it is also the zero-based position named in a
    // message. The loop has no condition of its own and ends only through a return.
    for (size_t n = 0;; ++n, ++i, ++j) {
        // Tested before either iterator is read, since the shorter changeset ends first.
        if (i == a.end() || j == b.end()) {
            if (i == a.end() && j == b.end())
                return {};
            return "instruction counts differ after " + std::to_string(n);
        }
        // Copies, because the ranges are blanked below and both changesets must stay as they are.
        sync::Instruction x = *i;
        sync::Instruction y = *j;
        if (x.type != y.type)
            return "instruction " + std::to_string(n) + " has another type";
        sync::StringBufferRange* rx = string_range(x);
        sync::StringBufferRange* ry = string_range(y);
        // Catches a payload with a range against one without, such as a string against an integer.
        // Two different payloads without ranges, such as an integer and a bool, pass here and are
        // left to the last comparison.
        if ((rx == nullptr) != (ry == nullptr))
            return "instruction " + std::to_string(n) + " differs in its payload type";
        // Equal texts may lie at different offsets in the two buffers, so the bytes are compared
        // first. Then both ranges are set to the same empty value; otherwise the comparison below
        // would report the offsets as a difference.
        if (rx) {
            if (a.get_string(*rx) != b.get_string(*ry))
                return "instruction " + std::to_string(n) + " holds other bytes";
            *rx = *ry = sync::StringBufferRange{};
        }
        if (x != y)
            return "instruction " + std::to_string(n) + " differs";
    }
}

/// Makes changesets of random instructions of every type, with operands drawn
/// mostly from the edges of their ranges. Only forms the writer produces are
/// made, so every changeset reads back equal after encoding.
class RandomChangesets {
public:
    explicit RandomChangesets(uint64_t seed)
        : m_rng(seed)
    {
    }

    /// `count` instructions; with `edit_slots`, some slots are turned into
    /// groups or emptied afterwards.
    sync::Changeset make(size_t count, bool edit_slots = false)
    {
        sync::Changeset c;
        // Gives 1 to 12 names, never none, because name() takes a remainder by their number.
        const size_t num_names = 1 + m_rng() % 12;
        // The ids belong to the changeset that interned them, so those of an earlier call must not
        // get into this one.
        m_names.clear();
        // The first name has a maximum size of 0, so the empty text is present in every changeset;
        // the others have up to 20 bytes.
        for (size_t i = 0; i < num_names; ++i)
            m_names.push_back(c.intern_string(random_text(i == 0 ? 0 : 20)));
        for (size_t i = 0; i < count; ++i)
            c.push_back(instruction(c, uint8_t(m_rng() % sync::Instruction::num_types)));
        // With a `count` of 0 there are no slots, and the remainder below would divide by zero.
        if (edit_slots && !c.slots().empty()) {
            for (size_t i = 0; i < count / 4 + 1; ++i) {
                // The reference stays valid during the edit, because instruction() may grow the
                // string buffer but does not touch the list of slots.
                sync::InstructionSlot& slot = c.slots()[m_rng() % c.slots().size()];
                // Erasing the only instruction leaves an empty slot in place. If a later round
                // picks that slot, the size test sends it to the insert, where the position is 0 %
                // 1, that is 0. The insert position may also equal the size, which appends.
                if (slot.size() > 0 && m_rng() % 2)
                    slot.erase(m_rng() % slot.size());
                else
                    slot.insert(m_rng() % (slot.size() + 1),
                                instruction(c, uint8_t(m_rng() % sync::Instruction::num_types)));
            }
        }
        return c;
    }

    // Needs the names that make() interned, so make() must have run first, and `c` must be the
    // changeset those ids belong to. Texts are appended to the buffer of `c`, but the instruction
    // itself is only returned; the caller places it.
    sync::Instruction instruction(sync::Changeset& c, uint8_t code)
    {
        using sync::Instruction;
        using sync::Payload;
        switch (Instruction::Type(code)) {
            case Instruction::Type::SelectTable:
                return Instruction::SelectTable{name()};
            case Instruction::Type::SelectField:
                return Instruction::SelectField{object(), name(), name()};
            case Instruction::Type::AddTable: {
                Instruction::AddTable instr;
                instr.table = name();
                // Without a primary key the other key members keep their defaults, so no stray
                // value is left in members that the flag turns off.
                if (m_rng() % 2) {
                    instr.has_primary_key = true;
                    instr.primary_key_field = name();
                    instr.primary_key_type = m_rng() % 2 ? type_Int : type_String;
                    instr.primary_key_nullable = m_rng() % 2;
                }
                return instr;
            }
            case Instruction::Type::EraseTable:
                return Instruction::EraseTable{name()};
            case Instruction::Type::CreateObject: {
                Instruction::CreateObject instr;
                instr.object = object();
                // One draw in four each: no key, an integer key, a text key, and a key flag with
                // the default payload.
                switch (m_rng() % 4) {
                    case 0:
                        break;
                    case 1:
                        instr.has_primary_key = true;
                        instr.payload = Payload(s64());
                        break;
                    case 2:
                        instr.has_primary_key = true;
                        instr.payload = Payload(bytes(c, 30));
                        break;
                    default:
                        instr.has_primary_key = true;
                        break;
                }
                return instr;
            }
            case Instruction::Type::EraseObject:
                return Instruction::EraseObject{object()};
            case Instruction::Type::Set:
                return Instruction::Set{payload(c, true), object(), name(), bool(m_rng() % 2)};
            case Instruction::Type::AddInteger:
                return Instruction::AddInteger{object(), name(), s64()};
            case Instruction::Type::InsertSubstring:
                return Instruction::InsertSubstring{object(), name(), bytes(c, 40), u32()};
            case Instruction::Type::EraseSubstring:
                return Instruction::EraseSubstring{object(), name(), u32(), u32()};
            case Instruction::Type::ClearTable:
                return Instruction::ClearTable{};
            case Instruction::Type::AddColumn: {
                static const DataType types[] = {type_Int,    type_Bool,        type_String, type_Binary,
                                                 type_Table,  type_Mixed,       type_OldDateTime,
                                                 type_Timestamp, type_Float,    type_Double, type_Link,
                                                 type_LinkList};
                Instruction::AddColumn instr;
                instr.field = name();
                instr.type = types[m_rng() % std::size(types)];
                // One time in three any 32-bit value, negative ones included; otherwise 0, 1 or 2.
                instr.container_type = int32_t(m_rng() % 3 == 0 ? int32_t(m_rng()) : int32_t(m_rng() % 3));
                // Only the two link types get a target table, and their nullability is fixed: true
                // for a link, false for a link list. For the other types it is drawn.
                if (instr.type == type_Link || instr.type == type_LinkList) {
                    instr.link_target_table = name();
                    instr.nullable = instr.type == type_Link;
                }
                else {
                    instr.nullable = m_rng() % 2;
                }
                return instr;
            }
            case Instruction::Type::EraseColumn:
                return Instruction::EraseColumn{name()};
            case Instruction::Type::ArraySet:
                return Instruction::ArraySet{payload(c, false), u32(), u32()};
            case Instruction::Type::ArrayInsert:
                return Instruction::ArrayInsert{payload(c, false), u32(), u32()};
            case Instruction::Type::ArrayMove:
                return Instruction::ArrayMove{u32(), u32()};
            case Instruction::Type::ArraySwap:
                return Instruction::ArraySwap{u32(), u32()};
            case Instruction::Type::ArrayErase:
                return Instruction::ArrayErase{u32(), u32(), bool(m_rng() % 2)};
            case Instruction::Type::ArrayClear:
                return Instruction::ArrayClear{u32()};
        }
        // Reached for a `code` that matches no case above, so the caller still gets a valid
        // instruction.
        return Instruction::ClearTable{};
    }

private:
    // Every choice draws from this one engine, so adding or removing a draw anywhere changes all
    // that follows for the same seed.
    std::mt19937_64 m_rng;
    std::vector<sync::InternString> m_names;

    sync::InternString name()
    {
        return m_names[m_rng() % m_names.size()];
    }

    std::string random_text(size_t max_size)
    {
        // The length runs from 0 to `max_size` inclusive, and each byte may take any value, zero
        // included, so the text need not be valid UTF-8 and must be handled by length.
        std::string text(m_rng() % (max_size + 1), '\0');
        for (char& ch : text)
            ch = char(m_rng());
        return text;
    }

    sync::StringBufferRange bytes(sync::Changeset& c, size_t max_size)
    {
        const std::string text = random_text(max_size);
        util::StringBuffer& buffer = c.string_buffer();
        // Taken before the append, while the buffer's size is still the offset of the new text: 7
        // bytes added to a buffer of 100 give the range {100, 7}. As an offset it survives a
        // reallocation of the buffer.
        const sync::StringBufferRange range{uint32_t(buffer.size()), uint32_t(text.size())};
        buffer.append(text.data(), text.size());
        return range;
    }

    int64_t s64()
    {
        static const int64_t edges[] = {0,  1,    63,   64,   -1,    -64,    -65,    8192,
                                        300, -300, std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max()};
        // The random shift spreads the values over all magnitudes, where plain draws would nearly
        // all be huge: a shift of 60 leaves 0 to 15. Any shift above 0 clears the sign bit, so
        // negative values come from the table or from a shift of 0.
        return m_rng() % 2 ? edges[m_rng() % std::size(edges)] : int64_t(m_rng() >> (m_rng() % 64));
    }

    uint64_t u64()
    {
        static const uint64_t edges[] = {0, 1, 63, 64, 127, 128, std::numeric_limits<uint64_t>::max()};
        return m_rng() % 2 ? edges[m_rng() % std::size(edges)] : m_rng() >> (m_rng() % 64);
    }

    uint32_t u32()
    {
        static const uint32_t edges[] = {0, 1, 63, 64, 8191, 8192, std::numeric_limits<uint32_t>::max()};
        // A shift of 32 to 63 leaves between 32 bits and a single one, so the cast loses nothing.
        return m_rng() % 2 ? edges[m_rng() % std::size(edges)] : uint32_t(m_rng() >> (32 + m_rng() % 32));
    }

    ObjectID object()
    {
        return ObjectID(u64(), u64());
    }

    // Any payload type; the implicitly nullified link only where a Set may hold it.
    sync::Payload payload(sync::Changeset& c, bool allow_nullified_link)
    {
        using sync::Payload;
        // Case 8 falls back to the default payload when the nullified link is not allowed, which
        // makes that payload two draws in ten instead of one.
        switch (m_rng() % 10) {
            case 0:
                return Payload(s64());
            case 1:
                return Payload(bool(m_rng() % 2));
            case 2:
                return Payload(bytes(c, 40));
            case 3:
                return Payload(bytes(c, 40), true);
            case 4: {
                // The other draws take any 32-bit pattern, so the value is not confined to the
                // nanoseconds of one second and may be negative.
                const int32_t nanoseconds = int32_t(m_rng() % 3 == 0 ? std::numeric_limits<int32_t>::min()
                                                                     : int32_t(uint32_t(m_rng())));
                return Payload(Timestamp(s64(), nanoseconds));
            }
            case 5: {
                // Drawn as raw bits, so that NaNs, infinities, denormals and negative zero turn up
                // too; memcpy moves the bits without a numeric conversion. The double below is
                // made the same way from 64 bits.
                const uint32_t bits = uint32_t(m_rng());
                float f;
                std::memcpy(&f, &bits, sizeof f);
                return Payload(f);
            }
            case 6: {
                const uint64_t bits = m_rng();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                return Payload(d);
            }
            case 7:
                return Payload(Payload::Link{object(), name()});
            case 8:
                if (allow_nullified_link)
                    return Payload::implicitly_nullified_link();
                return Payload();
            default:
                return Payload();
        }
    }
};

} // namespace ombix::test

#endif
