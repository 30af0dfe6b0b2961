/*
 * Implements the storage behind a changeset: slots that hold either one instruction or a vector of
 * them in a union, and a table from intern ids to byte ranges of one string buffer. The flag
 * m_is_group says which union member is alive, so construction, assignment and conversion must
 * change both together. A string lookup goes from id to range to a view into the buffer, with a
 * check at each step.
 */
#include "sync/changeset.hpp"

#include "core/util/optional.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace ombix {
namespace sync {

InstructionSlot::InstructionSlot(const InstructionSlot& other)
    : m_is_group(other.m_is_group)
{
    if (m_is_group)
        new (&m_group) std::vector<Instruction>(other.m_group);
    else
        new (&m_instruction) Instruction(other.m_instruction);
}

InstructionSlot::InstructionSlot(InstructionSlot&& other) noexcept
    : m_is_group(other.m_is_group)
{
    if (m_is_group)
        new (&m_group) std::vector<Instruction>(std::move(other.m_group));
    else
        new (&m_instruction) Instruction(other.m_instruction);
    // The source's old member is ended before an empty vector is built in the same storage, so its
    // later destruction and size() still work.
    other.destroy();
    new (&other.m_group) std::vector<Instruction>();
    other.m_is_group = true;
}

InstructionSlot& InstructionSlot::operator=(const InstructionSlot& other)
{
    if (this != &other) {
        // The copy is made first because it may throw; this slot is then still unchanged.
        InstructionSlot copy(other);
        *this = std::move(copy);
    }
    return *this;
}

InstructionSlot& InstructionSlot::operator=(InstructionSlot&& other) noexcept
{
    if (this != &other) {
        // Without the self check above, this would destroy the very value about to be moved from.
        destroy();
        new (this) InstructionSlot(std::move(other));
    }
    return *this;
}

InstructionSlot::~InstructionSlot()
{
    destroy();
}

void InstructionSlot::destroy() noexcept
{
    // Only the vector is destroyed; a single instruction is simply overwritten.
    if (m_is_group)
        m_group.~vector();
}

void InstructionSlot::become_group()
{
    if (m_is_group)
        return;
    // Both members share storage, so the instruction is copied out before m_group is constructed
    // over it.
    std::vector<Instruction> group{m_instruction};
    new (&m_group) std::vector<Instruction>(std::move(group));
    m_is_group = true;
}

void InstructionSlot::insert(size_t index, const Instruction& instr)
{
    become_group();
    m_group.insert(m_group.begin() + std::ptrdiff_t(index), instr);
}

void InstructionSlot::erase(size_t index)
{
    become_group();
    m_group.erase(m_group.begin() + std::ptrdiff_t(index));
}

// Buffer and table sit behind shared pointers: a copied Changeset has its own slots but interns
// into the same strings.
Changeset::Changeset()
    : m_string_buffer(std::make_shared<util::StringBuffer>())
    , m_strings(std::make_shared<InternStrings>())
{
}

InternString Changeset::intern_string(StringData text)
{
    if (!text.is_null()) {
        const util::StringBuffer& buffer = *m_string_buffer;
        for (const auto& [id, range] : *m_strings) {
            if (range.size == text.size() &&
                (range.size == 0 || std::memcmp(buffer.data() + range.offset, text.data(), text.size()) == 0))
                return id;
        }
    }
    const size_t offset = m_string_buffer->size();
    // Ranges hold 32-bit offsets and sizes.
    if (offset + text.size() > std::numeric_limits<uint32_t>::max())
        throw util::BufferSizeOverflow();
    // Ids are dense when every string was interned here; a parsed changeset may
    // bind any ids, so the next one is the first free one from the count on.
    InternString id(uint32_t(m_strings->size()));
    // With ids 0, 1 and 3 bound, the count 3 is taken, so the new id is 4.
    while (m_strings->count(id) != 0)
        ++id.value;
    m_string_buffer->append(text.data(), text.size());
    (*m_strings)[id] = StringBufferRange{uint32_t(offset), uint32_t(text.size())};
    return id;
}

StringBufferRange Changeset::get_intern_string(InternString id) const
{
    const auto it = m_strings->find(id);
    if (it == m_strings->end())
        throw util::BadOptionalAccess();
    return it->second;
}

StringData Changeset::get_string(InternString id) const
{
    return get_string(get_intern_string(id));
}

StringData Changeset::get_string(StringBufferRange range) const
{
    const size_t size = m_string_buffer->size();
    // An empty range at the very end of the buffer passes.
    if (range.offset > size || size_t(range.offset) + range.size > size)
        throw util::BadOptionalAccess();
    return StringData(m_string_buffer->c_str() + range.offset, range.size);
}

} // namespace sync
} // namespace ombix
