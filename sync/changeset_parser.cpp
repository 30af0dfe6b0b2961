#include "sync/changeset_parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ombix {
namespace sync {

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void bad(const char* message)
{
    throw BadChangesetError(message);
}

[[noreturn, gnu::cold, gnu::noinline]] void bad_int()
{
    bad("bad log - int decoding failure");
}

bool is_column_type(uint8_t type) noexcept
{
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_String:
        case type_Binary:
        case type_Table:
        case type_Mixed:
        case type_OldDateTime:
        case type_Timestamp:
        case type_Float:
        case type_Double:
        case type_Link:
        case type_LinkList:
            return true;
        default:
            return false;
    }
}

/// Fills a changeset: strings go to its buffer, ids to its intern table,
/// instructions to new slots.
class InstructionBuilder : public InstructionHandler {
public:
    explicit InstructionBuilder(Changeset& changeset) noexcept
        : m_changeset(changeset)
    {
    }

    void set_intern_string(InternString id, StringBufferRange range) override
    {
        m_changeset.set_intern_string(id, range);
    }

    StringBufferRange add_string_range(StringData bytes) override
    {
        util::StringBuffer& buffer = m_changeset.string_buffer();
        const size_t offset = buffer.size();
        // Ranges hold 32-bit offsets and sizes.
        if (bytes.size() > std::numeric_limits<uint32_t>::max() - offset)
            throw util::BufferSizeOverflow();
        // Skip the many small steps of a buffer's first growth.
        if (buffer.capacity() <= 1024)
            buffer.reserve(std::max<size_t>({1024, 2 * buffer.capacity(), offset + bytes.size()}));
        buffer.append(bytes.data(), bytes.size());
        return StringBufferRange{uint32_t(offset), uint32_t(bytes.size())};
    }

    void handle(const Instruction& instr) override
    {
        m_changeset.push_back(instr);
    }

    /// Makes room for the instructions of `bytes` more input at once. Grown
    /// by doubling, the slots would be copied into fresh memory again and
    /// again, and fresh pages are what a large parse spends most on. Room
    /// guessed beyond the instructions that come is never touched.
    void expect_bytes(size_t bytes)
    {
        Changeset::Slots& slots = m_changeset.slots();
        const size_t wanted = slots.size() + std::min(bytes / typical_instruction_size, max_guessed_slots);
        if (wanted > slots.capacity())
            slots.reserve(std::max(wanted, 2 * slots.capacity()));
    }

private:
    // Below the size of most instructions (a Set takes about ten bytes), so
    // that one guess is enough for a whole block.
    static constexpr size_t typical_instruction_size = 6;
    // A guess never asks for more than this at once (some 300 MB of address
    // space); a larger changeset grows by doubling from there.
    static constexpr size_t max_guessed_slots = size_t(1) << 22;

    Changeset& m_changeset;
};

/// Hands the blocks of `input` on, telling the builder the size of each first.
class SizingInputStream : public _impl::NoCopyInputStream {
public:
    SizingInputStream(_impl::NoCopyInputStream& input, InstructionBuilder& builder) noexcept
        : m_input(input)
        , m_builder(builder)
    {
    }

    bool next_block(const char*& begin, const char*& end) override
    {
        if (!m_input.next_block(begin, end))
            return false;
        m_builder.expect_bytes(size_t(end - begin));
        return true;
    }

private:
    _impl::NoCopyInputStream& m_input;
    InstructionBuilder& m_builder;
};

} // namespace

bool ChangesetParser::next_block()
{
    const char* begin;
    const char* end;
    while (m_input.next_block(begin, end)) {
        if (begin != end) {
            m_begin = begin;
            m_end = end;
            return true;
        }
    }
    return false;
}

template <class T>
inline T ChangesetParser::read_int()
{
    // Most operands are small non-negative values of one byte, which fit
    // every width.
    if (m_begin != m_end) {
        const uint8_t byte = uint8_t(*m_begin);
        if (byte < 0x40) {
            ++m_begin;
            return T(byte);
        }
    }
    return read_long_int<T>();
}

// 7 bits a byte while bit 7 is set, then a last byte of 6 bits with the sign
// in bit 6. A byte count beyond what the width needs, a value that does not fit
// and an unsigned "negative zero" are all refused.
template <class T>
T ChangesetParser::read_long_int()
{
    using U = std::make_unsigned_t<T>;
    constexpr int bits = std::numeric_limits<U>::digits;
    constexpr int max_bytes = (bits + 6) / 7; // 10, 5 or 2
    constexpr U max_value = U(std::numeric_limits<T>::max());
    U value = 0;
    int shift = 0;
    for (int i = 0;; ++i) {
        if (m_begin == m_end && !next_block())
            bad_int();
        const uint8_t byte = uint8_t(*m_begin++);
        if (byte & 0x80) {
            if (i == max_bytes - 1)
                bad_int();
            value |= U(byte & 0x7f) << shift;
            shift += 7;
            continue;
        }
        const U part = U(byte & 0x3f);
        if (part > (max_value >> shift))
            bad_int();
        value |= U(part << shift);
        if (byte & 0x40) {
            if constexpr (std::is_signed_v<T>) {
                return T(~value);
            }
            else {
                if (value == 0)
                    bad_int();
                return T(~value);
            }
        }
        return T(value);
    }
}

bool ChangesetParser::read_flag()
{
    return read_int<uint8_t>() != 0;
}

InternString ChangesetParser::read_id()
{
    const uint32_t id = read_int<uint32_t>();
    // Writers bind 0, 1, 2, ... (in any order): while the bound ids are just
    // those, an id is defined when it is below their count.
    const bool defined = m_dense_ids ? id < m_defined_ids.size()
                                     : std::binary_search(m_defined_ids.begin(), m_defined_ids.end(), id);
    if (!defined)
        bad("Invalid interned string");
    return InternString(id);
}

ObjectID ChangesetParser::read_object()
{
    const uint64_t hi = read_int<uint64_t>();
    const uint64_t lo = read_int<uint64_t>();
    return ObjectID(hi, lo);
}

StringData ChangesetParser::read_bytes(uint64_t size)
{
    if (uint64_t(m_end - m_begin) >= size) {
        const char* data = m_begin;
        m_begin += size;
        return StringData(data, size_t(size));
    }
    // The string crosses blocks. The spill buffer grows only with the bytes
    // that actually arrive, so a size that the input does not back allocates
    // nothing large before the input runs out.
    m_spill.clear();
    uint64_t remaining = size;
    for (;;) {
        const size_t take = size_t(std::min<uint64_t>(uint64_t(m_end - m_begin), remaining));
        m_spill.append(m_begin, take);
        m_begin += take;
        remaining -= take;
        if (remaining == 0)
            return StringData(m_spill.data(), size_t(size));
        if (!next_block())
            bad("truncated input");
    }
}

StringBufferRange ChangesetParser::read_string(bool limited)
{
    const uint64_t size = read_int<uint64_t>();
    if (limited && size > max_string_size)
        bad("string too long");
    return m_handler.add_string_range(read_bytes(size));
}

void ChangesetParser::read_payload(Payload& payload)
{
    switch (payload.type) {
        case Payload::Type::Int:
            payload.int_value = read_int<int64_t>();
            return;
        case Payload::Type::Bool:
            payload.bool_value = read_flag();
            return;
        case Payload::Type::String:
            payload.str_value = read_string(true);
            return;
        case Payload::Type::Binary:
            payload.str_value = read_string(false);
            return;
        case Payload::Type::Timestamp: {
            const int64_t seconds = read_int<int64_t>();
            const int64_t nanoseconds = read_int<int64_t>();
            // The writer widens 32-bit nanoseconds; anything outside that range
            // was not written by it, and is refused rather than cut.
            if (nanoseconds > std::numeric_limits<int32_t>::max() ||
                nanoseconds < std::numeric_limits<int32_t>::min())
                bad("timestamp out of range");
            payload.timestamp_value = Timestamp(seconds, int32_t(nanoseconds));
            return;
        }
        case Payload::Type::Float: {
            const StringData bytes = read_bytes(sizeof(float));
            std::memcpy(&payload.float_value, bytes.data(), sizeof(float));
            return;
        }
        case Payload::Type::Double: {
            const StringData bytes = read_bytes(sizeof(double));
            std::memcpy(&payload.double_value, bytes.data(), sizeof(double));
            return;
        }
        case Payload::Type::Link: {
            Payload::Link link;
            link.target_table = read_id();
            link.target = read_object();
            payload.link_value = link;
            return;
        }
        default:
            bad("Unsupported type");
    }
}

void ChangesetParser::parse_record()
{
    const uint64_t code = read_int<uint64_t>();
    if (code == Instruction::intern_string_code) {
        const uint32_t id = read_int<uint32_t>();
        const StringBufferRange range = read_string(true);
        m_handler.set_intern_string(InternString(id), range);
        const auto at = std::lower_bound(m_defined_ids.begin(), m_defined_ids.end(), id);
        if (at == m_defined_ids.end() || *at != id) {
            m_defined_ids.insert(at, id);
            // Distinct and sorted: they are 0 .. n-1 exactly when the largest is n-1.
            m_dense_ids = m_defined_ids.back() == m_defined_ids.size() - 1;
        }
        return;
    }
    const uint8_t type = uint8_t(code);
    if (type >= Instruction::num_types)
        bad("unknown instruction");

    switch (Instruction::Type(type)) {
        case Instruction::Type::SelectTable: {
            Instruction::SelectTable instr;
            instr.table = read_id();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::SelectField: {
            Instruction::SelectField instr;
            instr.field = read_id();
            instr.object = read_object();
            instr.link_target_table = read_id();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::AddTable: {
            Instruction::AddTable instr;
            instr.table = read_id();
            instr.has_primary_key = read_flag();
            if (instr.has_primary_key) {
                instr.primary_key_field = read_id();
                instr.primary_key_type = DataType(read_int<uint8_t>());
                instr.primary_key_nullable = read_flag();
            }
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::EraseTable: {
            Instruction::EraseTable instr;
            instr.table = read_id();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::CreateObject: {
            Instruction::CreateObject instr;
            instr.object = read_object();
            const int64_t kind = read_int<int64_t>();
            // 0 no key, 1 integer key, 2 string key; any other kind is a null key.
            instr.has_primary_key = kind != 0;
            if (kind == 1)
                instr.payload = Payload(read_int<int64_t>());
            else if (kind == 2)
                instr.payload = Payload(read_string(true));
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::EraseObject: {
            Instruction::EraseObject instr;
            instr.object = read_object();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::Set: {
            Instruction::Set instr;
            instr.payload.type = Payload::Type(read_int<int8_t>());
            instr.field = read_id();
            instr.object = read_object();
            instr.is_default = read_flag();
            if (!instr.payload.is_null())
                read_payload(instr.payload);
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::AddInteger: {
            Instruction::AddInteger instr;
            instr.field = read_id();
            instr.object = read_object();
            instr.value = read_int<int64_t>();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::InsertSubstring: {
            Instruction::InsertSubstring instr;
            instr.field = read_id();
            instr.object = read_object();
            instr.pos = read_int<uint32_t>();
            instr.value = read_string(true);
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::EraseSubstring: {
            Instruction::EraseSubstring instr;
            instr.field = read_id();
            instr.object = read_object();
            instr.pos = read_int<uint32_t>();
            instr.size = read_int<uint32_t>();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::ClearTable:
            m_handler.handle(Instruction::ClearTable{});
            return;
        case Instruction::Type::AddColumn: {
            Instruction::AddColumn instr;
            instr.field = read_id();
            const uint8_t column_type = read_int<uint8_t>();
            if (!is_column_type(column_type))
                bad("invalid type");
            instr.type = DataType(column_type);
            instr.container_type = int32_t(read_int<int64_t>());
            if (instr.type == type_Link || instr.type == type_LinkList) {
                instr.link_target_table = read_id();
                instr.nullable = instr.type == type_Link;
            }
            else {
                instr.nullable = read_flag();
            }
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::EraseColumn: {
            Instruction::EraseColumn instr;
            instr.field = read_id();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::ArraySet:
        case Instruction::Type::ArrayInsert: {
            // The two records have the same operands.
            Instruction::ArraySet instr;
            instr.payload.type = Payload::Type(read_int<int8_t>());
            instr.ndx = read_int<uint32_t>();
            instr.prior_size = read_int<uint32_t>();
            if (instr.payload.type != Payload::Type::Null)
                read_payload(instr.payload);
            if (Instruction::Type(type) == Instruction::Type::ArraySet)
                m_handler.handle(instr);
            else
                m_handler.handle(Instruction::ArrayInsert{instr.payload, instr.ndx, instr.prior_size});
            return;
        }
        case Instruction::Type::ArrayMove: {
            Instruction::ArrayMove instr;
            instr.ndx_1 = read_int<uint32_t>();
            instr.ndx_2 = read_int<uint32_t>();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::ArraySwap: {
            Instruction::ArraySwap instr;
            instr.ndx_1 = read_int<uint32_t>();
            instr.ndx_2 = read_int<uint32_t>();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::ArrayErase: {
            Instruction::ArrayErase instr;
            instr.ndx = read_int<uint32_t>();
            instr.prior_size = read_int<uint32_t>();
            instr.implicit_nullify = read_flag();
            m_handler.handle(instr);
            return;
        }
        case Instruction::Type::ArrayClear: {
            Instruction::ArrayClear instr;
            instr.prior_size = read_int<uint32_t>();
            m_handler.handle(instr);
            return;
        }
    }
}

void ChangesetParser::parse()
{
    while (m_begin != m_end || next_block())
        parse_record();
}

void parse_changeset(_impl::NoCopyInputStream& input, Changeset& changeset)
{
    InstructionBuilder builder(changeset);
    SizingInputStream sized(input, builder);
    ChangesetParser(sized, builder).parse();
}

} // namespace sync
} // namespace ombix
