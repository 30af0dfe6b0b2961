/*
 * Turns instructions and interned strings into a compact byte stream in a growing buffer. Each
 * instruction becomes a one-byte code followed by its fields: the append functions write single
 * values, the encode overloads fix the order of fields, and handle picks the overload. String
 * ranges are offsets into whatever m_string_source points to, so that pointer must be set before a
 * range is written. encode_changeset points it at the changeset's buffer, while intern_string
 * points it at the encoder's own stored text.
 */
#include "sync/changeset_encoder.hpp"

#include "core/util/assert.hpp"
#include "core/util/terminate.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace ombix {
namespace sync {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "floats and doubles are written as the host's bytes");

namespace {

// Nine bytes of 7 bits carry 63 bits of a 64-bit value, and a tenth carries the last one.
constexpr size_t max_int_bytes = 10;

// Writes the integer form of the magnitude `value` at `out`; returns the end.
inline char* write_int(char* out, uint64_t value, bool negative) noexcept
{
    // Seven bits go out at a time, lowest first, with 0x80 marking that more follow. The last byte
    // has only six value bits, because 0x40 is the sign; hence the limit of 64. So 63 is the
    // single byte 0x3f, while 100 becomes 0xe4 and 0x00.
    while (value >= 64) {
        *out++ = char(0x80 | (value & 0x7f));
        value >>= 7;
    }
    *out++ = char(value | (negative ? 0x40 : 0));
    return out;
}

} // namespace

void ChangesetEncoder::grow(size_t extra)
{
    // Checked by subtraction, so that the sum below cannot wrap around.
    if (extra > std::numeric_limits<size_t>::max() - m_size)
        throw util::BufferSizeOverflow();
    // A transaction's changeset starts at 1 KiB and then grows by half.
    m_buffer.reserve(m_size, std::max<size_t>(1024, m_size + extra));
}

void ChangesetEncoder::append_int(int64_t value)
{
    char* out = reserve(max_int_bytes);
    const bool negative = value < 0;
    // The complement of a negative value is its magnitude less one: -1 gives 0 and is written as
    // 0x40, and the smallest int64_t needs no special case.
    const uint64_t magnitude = negative ? ~uint64_t(value) : uint64_t(value);
    // Room was reserved for the longest form, so the size is set from where the writing really
    // ended.
    m_size = size_t(write_int(out, magnitude, negative) - m_buffer.data());
}

void ChangesetEncoder::append_uint(uint64_t value)
{
    char* out = reserve(max_int_bytes);
    // A non-negative value gives the same bytes here as in append_int.
    m_size = size_t(write_int(out, value, false) - m_buffer.data());
}

void ChangesetEncoder::append_code(Instruction::Type type)
{
    // Every code is below 64: one byte.
    *reserve(1) = char(type);
    ++m_size;
}

void ChangesetEncoder::append_flag(bool value)
{
    *reserve(1) = char(value ? 1 : 0);
    ++m_size;
}

void ChangesetEncoder::append_object(ObjectID id)
{
    // Room for both halves is taken at once, so out stays valid from the first write to the
    // second.
    char* out = reserve(2 * max_int_bytes);
    out = write_int(out, id.hi, false);
    m_size = size_t(write_int(out, id.lo, false) - m_buffer.data());
}

void ChangesetEncoder::append_bytes(const char* data, size_t size)
{
    char* out = reserve(size);
    // An empty string may come with a null pointer, which memcpy must not be given.
    if (size)
        std::memcpy(out, data, size);
    m_size += size;
}

void ChangesetEncoder::append_string(StringBufferRange range)
{
    // The length goes first so that a reader knows where the bytes end. The range must belong to
    // the current m_string_source; an offset into another buffer would copy the wrong bytes.
    append_uint(range.size);
    append_bytes(m_string_source + range.offset, range.size);
}

void ChangesetEncoder::set_intern_string(InternString id, StringBufferRange range)
{
    *reserve(1) = char(Instruction::intern_string_code);
    ++m_size;
    append_id(id);
    append_string(range);
}

// Copies nothing: it makes the given bytes the string source and returns a range over them from
// offset 0. They must stay alive until the range is written, and another call makes an earlier
// range refer to the new bytes.
StringBufferRange ChangesetEncoder::add_string_range(StringData bytes)
{
    m_string_source = bytes.data();
    m_string_source_size = bytes.size();
    return StringBufferRange{0, uint32_t(bytes.size())};
}

InternString ChangesetEncoder::intern_string(StringData text)
{
    // A null text is looked up as an empty one, so here both share an id, unlike in
    // Changeset::intern_string.
    const std::string_view key(text.data() ? text.data() : "", text.size());
    const auto found = m_intern_ids.find(key);
    if (found != m_intern_ids.end())
        return found->second;
    // Ids count up from 0 in order of first use: the third distinct string gets 2.
    const size_t index = m_intern_ids.size();
    OMBIX_ASSERT_EX(index <= std::numeric_limits<uint32_t>::max(), index);
    const InternString id{uint32_t(index)};
    // The map's keys are views, so they must point at this stored copy and not at the caller's
    // text, which may be gone by the next call.
    const std::string& stored = m_intern_texts.emplace_back(key);
    m_intern_ids.emplace(std::string_view(stored), id);
    // The binding enters the stream at once, ahead of any instruction the caller encodes with the
    // returned id.
    set_intern_string(id, add_string_range(StringData(stored.data(), stored.size())));
    return id;
}

void ChangesetEncoder::reset() noexcept
{
    m_size = 0;
    // Cleared before the texts, because its keys are views into them; the next string gets id 0
    // again.
    m_intern_ids.clear();
    m_intern_texts.clear();
    m_string_source = nullptr;
    m_string_source_size = 0;
}

void ChangesetEncoder::append_payload_type(const Payload& payload)
{
    append_int(int8_t(payload.type));
}

void ChangesetEncoder::append_payload(const Payload& payload)
{
    // Writes the value alone. Callers put the type in the stream beforehand, which is why a null
    // needs no bytes here.
    switch (payload.type) {
        case Payload::Type::ImplicitlyNullifiedLink:
        case Payload::Type::Null:
            return;
        case Payload::Type::Int:
            append_int(payload.int_value);
            return;
        case Payload::Type::Bool:
            append_flag(payload.bool_value);
            return;
        case Payload::Type::String:
        case Payload::Type::Binary:
            append_string(payload.str_value);
            return;
        case Payload::Type::Timestamp:
            append_int(payload.timestamp_value.get_seconds());
            append_int(payload.timestamp_value.get_nanoseconds());
            return;
        case Payload::Type::Float:
            append_bytes(reinterpret_cast<const char*>(&payload.float_value), sizeof(float));
            return;
        case Payload::Type::Double:
            append_bytes(reinterpret_cast<const char*>(&payload.double_value), sizeof(double));
            return;
        case Payload::Type::Link:
            append_id(payload.link_value.target_table);
            append_object(payload.link_value.target);
            return;
    }
    util::terminate("Invalid payload type.", __FILE__, __LINE__);
}

void ChangesetEncoder::encode(const Instruction::SelectTable& instr)
{
    append_code(instr.code);
    append_id(instr.table);
}

void ChangesetEncoder::encode(const Instruction::SelectField& instr)
{
    append_code(instr.code);
    append_id(instr.field);
    append_object(instr.object);
    append_id(instr.link_target_table);
}

void ChangesetEncoder::encode(const Instruction::AddTable& instr)
{
    append_code(instr.code);
    append_id(instr.table);
    append_flag(instr.has_primary_key);
    // The key's field, type and nullability follow only when the flag just written is 1.
    if (instr.has_primary_key) {
        append_id(instr.primary_key_field);
        append_uint(uint32_t(instr.primary_key_type));
        append_flag(instr.primary_key_nullable);
    }
}

void ChangesetEncoder::encode(const Instruction::EraseTable& instr)
{
    append_code(instr.code);
    append_id(instr.table);
}

void ChangesetEncoder::encode(const Instruction::CreateObject& instr)
{
    append_code(instr.code);
    // The object's table is not written; it is the one of the SelectTable before it, so the order
    // of instructions carries meaning.
    append_object(instr.object);
    // The primary-key kind: 0 none, 1 integer, 2 string, 3 null.
    if (!instr.has_primary_key) {
        append_uint(0);
        return;
    }
    // The kind stands in place of a payload type. A string key "ab" is written as 2, the length 2
    // and the two bytes.
    switch (instr.payload.type) {
        case Payload::Type::Int:
            append_uint(1);
            append_int(instr.payload.int_value);
            return;
        case Payload::Type::String:
            append_uint(2);
            append_string(instr.payload.str_value);
            return;
        case Payload::Type::Null:
        case Payload::Type::ImplicitlyNullifiedLink:
            append_uint(3);
            return;
        default:
            break;
    }
    util::terminate("Invalid payload type.", __FILE__, __LINE__);
}

void ChangesetEncoder::encode(const Instruction::EraseObject& instr)
{
    append_code(instr.code);
    append_object(instr.object);
}

void ChangesetEncoder::encode(const Instruction::Set& instr)
{
    append_code(instr.code);
    // The type goes ahead of the field and object, while the value itself comes last, after
    // is_default.
    append_payload_type(instr.payload);
    append_id(instr.field);
    append_object(instr.object);
    append_flag(instr.is_default);
    append_payload(instr.payload);
}

void ChangesetEncoder::encode(const Instruction::AddInteger& instr)
{
    append_code(instr.code);
    append_id(instr.field);
    append_object(instr.object);
    append_int(instr.value);
}

void ChangesetEncoder::encode(const Instruction::InsertSubstring& instr)
{
    append_code(instr.code);
    append_id(instr.field);
    append_object(instr.object);
    append_uint(instr.pos);
    append_string(instr.value);
}

void ChangesetEncoder::encode(const Instruction::EraseSubstring& instr)
{
    append_code(instr.code);
    append_id(instr.field);
    append_object(instr.object);
    append_uint(instr.pos);
    append_uint(instr.size);
}

void ChangesetEncoder::encode(const Instruction::ClearTable& instr)
{
    append_code(instr.code);
}

void ChangesetEncoder::encode(const Instruction::AddColumn& instr)
{
    append_code(instr.code);
    append_id(instr.field);
    append_uint(uint32_t(instr.type));
    append_int(instr.container_type);
    // The last field depends on the column's type: link columns name their target table, all
    // others say whether they are nullable.
    if (instr.type == type_Link || instr.type == type_LinkList)
        append_id(instr.link_target_table);
    else
        append_flag(instr.nullable);
}

void ChangesetEncoder::encode(const Instruction::EraseColumn& instr)
{
    append_code(instr.code);
    append_id(instr.field);
}

void ChangesetEncoder::encode(const Instruction::ArraySet& instr)
{
    // The list is not named here; it is the one chosen by the last SelectField.
    append_code(instr.code);
    append_payload_type(instr.payload);
    append_uint(instr.ndx);
    append_uint(instr.prior_size);
    append_payload(instr.payload);
}

void ChangesetEncoder::encode(const Instruction::ArrayInsert& instr)
{
    append_code(instr.code);
    append_payload_type(instr.payload);
    append_uint(instr.ndx);
    append_uint(instr.prior_size);
    append_payload(instr.payload);
}

void ChangesetEncoder::encode(const Instruction::ArrayMove& instr)
{
    append_code(instr.code);
    append_uint(instr.ndx_1);
    append_uint(instr.ndx_2);
}

void ChangesetEncoder::encode(const Instruction::ArraySwap& instr)
{
    append_code(instr.code);
    append_uint(instr.ndx_1);
    append_uint(instr.ndx_2);
}

void ChangesetEncoder::encode(const Instruction::ArrayErase& instr)
{
    append_code(instr.code);
    append_uint(instr.ndx);
    append_uint(instr.prior_size);
    // Gives the same byte as append_flag would, since 0 and 1 take one byte in the integer form.
    append_uint(instr.implicit_nullify ? 1 : 0);
}

void ChangesetEncoder::encode(const Instruction::ArrayClear& instr)
{
    append_code(instr.code);
    append_uint(instr.prior_size);
}

void ChangesetEncoder::handle(const Instruction& instr)
{
    if (uint8_t(instr.type) >= Instruction::num_types)
        OMBIX_UNREACHABLE();
    // visit passes the body as its own type, so overload resolution finds the matching encode.
    instr.visit([this](const auto& body) { encode(body); });
}

void encode_changeset(const Changeset& changeset, util::StringBuffer& out)
{
    ChangesetEncoder encoder;
    const util::StringBuffer& strings = changeset.string_buffer();
    // The changeset's ranges are offsets into this buffer, so it becomes the source before the
    // first string is written.
    encoder.m_string_source = strings.data();
    encoder.m_string_source_size = strings.size();
    // In the order of their ids, not the table's: a changeset read and written
    // again unchanged gives the same bytes, which tells a merge's rewrites
    // from the changesets it left as they were.
    std::vector<std::pair<InternString, StringBufferRange>> strings_by_id(changeset.intern_strings().begin(),
                                                                          changeset.intern_strings().end());
    std::sort(strings_by_id.begin(), strings_by_id.end(),
              [](const auto& a, const auto& b) { return a.first.value < b.first.value; });
    // Binds each id before an instruction uses it. Going past intern_string keeps the changeset's
    // own ids, gaps included.
    for (const auto& [id, range] : strings_by_id)
        encoder.set_intern_string(id, range);
    // Groups are flattened by the iterator, and an emptied slot adds nothing to the stream.
    for (const Instruction& instr : changeset)
        encoder.handle(instr);
    // Bytes already in out stay in front of the new ones.
    out.append(encoder.data(), encoder.size());
}

} // namespace sync
} // namespace ombix
