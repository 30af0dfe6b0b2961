#ifndef OMBIX_SYNC_CHANGESET_ENCODER_HPP
#define OMBIX_SYNC_CHANGESET_ENCODER_HPP

// The changeset writer. The binary form is a plain run of records with no
// header, count, length or terminator: each record is a code (0-18 for the
// instructions, 63 for an intern-string record binding an id to a text) and
// its operands. Integers take 7 bits a byte with bit 7 as continuation and end
// in a byte of 6 bits whose bit 6 marks a negative value stored as its
// complement; flags are one byte 0 or 1; strings are a size and the bytes;
// floats and doubles their raw little-endian bytes.

#include "core/util/buffer.hpp"
#include "core/util/string_data.hpp"
#include "sync/changeset.hpp"
#include "sync/instructions.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ombix {
namespace sync {

/// Writes instructions in the binary form into its own buffer. Strings are
/// written straight from the current string source (the bytes last given to
/// `add_string_range` or `intern_string`, or the whole string buffer of the
/// changeset `encode_changeset` writes); nothing is copied into the encoder but
/// the texts it interns. Owned and used by one thread.
class ChangesetEncoder : public InstructionHandler {
public:
    /// Writes an intern-string record: 63, `id`, the text at `range` of the
    /// current string source.
    void set_intern_string(InternString id, StringBufferRange range) override;
    /// Makes `bytes` the current string source (no copy) and returns (0, size);
    /// good until the next call, so the instruction using it is encoded at once.
    StringBufferRange add_string_range(StringData bytes) override;
    /// Writes one instruction record.
    void handle(const Instruction&) override;

    void encode(const Instruction::SelectTable&);
    void encode(const Instruction::SelectField&);
    void encode(const Instruction::AddTable&);
    void encode(const Instruction::EraseTable&);
    void encode(const Instruction::CreateObject&);
    void encode(const Instruction::EraseObject&);
    void encode(const Instruction::Set&);
    void encode(const Instruction::AddInteger&);
    void encode(const Instruction::InsertSubstring&);
    void encode(const Instruction::EraseSubstring&);
    void encode(const Instruction::ClearTable&);
    void encode(const Instruction::AddColumn&);
    void encode(const Instruction::EraseColumn&);
    void encode(const Instruction::ArraySet&);
    void encode(const Instruction::ArrayInsert&);
    void encode(const Instruction::ArrayMove&);
    void encode(const Instruction::ArraySwap&);
    void encode(const Instruction::ArrayErase&);
    void encode(const Instruction::ArrayClear&);

    /// The encoder's id for `text` (a null and an empty string are the same
    /// text). A text seen for the first time gets the next id (0, 1, ...) and
    /// its intern-string record is written at once, ahead of the instruction
    /// that will name it.
    InternString intern_string(StringData text);

    /// Empties the output (keeping its capacity) and forgets every interned
    /// string, so the next changeset starts again at id 0.
    void reset() noexcept;

    const char* data() const noexcept
    {
        return m_buffer.data();
    }
    size_t size() const noexcept
    {
        return m_size;
    }

    /// Appends the integer form of a signed or an unsigned value.
    void append_int(int64_t);
    void append_uint(uint64_t);

private:
    util::ByteBuffer m_buffer;
    size_t m_size = 0;
    // Interned texts live in the deque, whose elements never move, so the map
    // can key on views of them and look a text up without a copy.
    std::deque<std::string> m_intern_texts;
    std::unordered_map<std::string_view, InternString> m_intern_ids;
    const char* m_string_source = nullptr;
    size_t m_string_source_size = 0;

    char* reserve(size_t extra)
    {
        if (m_buffer.capacity() - m_size < extra)
            grow(extra);
        return m_buffer.data() + m_size;
    }
    void grow(size_t extra);
    void append_code(Instruction::Type type);
    void append_flag(bool);
    void append_id(InternString id)
    {
        append_uint(id.value);
    }
    void append_object(ObjectID);
    void append_bytes(const char* data, size_t size);
    void append_string(StringBufferRange);
    void append_payload_type(const Payload&);
    void append_payload(const Payload&);

    friend void encode_changeset(const Changeset&, util::StringBuffer&);
};

/// Appends the binary form of `changeset` to `out`: an intern-string record
/// for every entry of its intern table, with its own ids, then every
/// instruction in order (empty groups write nothing).
void encode_changeset(const Changeset& changeset, util::StringBuffer& out);

} // namespace sync
} // namespace ombix

#endif
