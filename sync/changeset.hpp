#ifndef OMBIX_SYNC_CHANGESET_HPP
#define OMBIX_SYNC_CHANGESET_HPP

// A changeset: the instructions of one committed write transaction, the
// strings they name, and the four numbers that place it in its origin's
// history. The merge and compaction edit it in place by inserting into and
// erasing from single slots, so positions in other slots stay valid.

#include "core/util/buffer.hpp"
#include "core/util/large_page_allocator.hpp"
#include "core/util/string_data.hpp"
#include "sync/instructions.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ombix {
namespace sync {

/// One entry of a changeset's instruction list: a single instruction, or a
/// group (an ordered vector of single instructions, possibly empty). Copying
/// copies the group; moving leaves the source an empty group.
class InstructionSlot {
public:
    InstructionSlot(const Instruction& instr) noexcept
        : m_instruction(instr)
    {
    }
    InstructionSlot(const InstructionSlot&);
    InstructionSlot(InstructionSlot&&) noexcept;
    InstructionSlot& operator=(const InstructionSlot&);
    InstructionSlot& operator=(InstructionSlot&&) noexcept;
    ~InstructionSlot();

    bool is_group() const noexcept
    {
        return m_is_group;
    }
    /// 1 for a single instruction, else the group's length.
    size_t size() const noexcept
    {
        return m_is_group ? m_group.size() : 1;
    }
    /// The element at `index` (< size()); the instruction itself for a single one.
    Instruction& at(size_t index) noexcept
    {
        return m_is_group ? m_group[index] : m_instruction;
    }
    const Instruction& at(size_t index) const noexcept
    {
        return m_is_group ? m_group[index] : m_instruction;
    }

    /// Turns a single instruction into a group of one, then inserts `instr` at
    /// `index` (<= size()).
    void insert(size_t index, const Instruction& instr);
    /// Turns a single instruction into a group of one, then removes the element
    /// at `index` (< size()).
    void erase(size_t index);

private:
    union {
        Instruction m_instruction;
        std::vector<Instruction> m_group;
    };
    bool m_is_group = false;

    void become_group();
    void destroy() noexcept;
};

/// Where an instruction lies: its slot, then its index inside the slot.
struct InstructionPosition {
    size_t slot = 0;
    size_t index = 0;

    friend constexpr bool operator==(InstructionPosition a, InstructionPosition b) noexcept
    {
        return a.slot == b.slot && a.index == b.index;
    }
    friend constexpr bool operator!=(InstructionPosition a, InstructionPosition b) noexcept
    {
        return !(a == b);
    }
    friend constexpr bool operator<(InstructionPosition a, InstructionPosition b) noexcept
    {
        return a.slot < b.slot || (a.slot == b.slot && a.index < b.index);
    }
};

class Changeset {
public:
    using InternStrings = std::unordered_map<InternString, StringBufferRange>;
    /// A large changeset's slots are one large array, filled once.
    using Slots = std::vector<InstructionSlot, util::LargePageAllocator<InstructionSlot>>;

    uint64_t version = 0;
    uint64_t last_integrated_remote_version = 0;
    uint64_t origin_timestamp = 0;
    uint64_t origin_file_ident = 0;

    /// No instructions, a new empty string buffer and intern table.
    Changeset();

    /// The id of an interned string with the same bytes, or a new one. A null
    /// string is always interned anew (with size 0); an empty string matches
    /// any entry of size 0.
    InternString intern_string(StringData);
    /// Throws util::BadOptionalAccess for an id without entry.
    StringBufferRange get_intern_string(InternString) const;
    /// A view into the string buffer, good until the buffer next grows. Throws
    /// util::BadOptionalAccess for a range not inside the buffer.
    StringData get_string(StringBufferRange) const;
    /// The bytes of an interned string; throws as the two calls above.
    StringData get_string(InternString) const;

    /// Binds `id` to `range`, replacing an earlier binding.
    void set_intern_string(InternString id, StringBufferRange range)
    {
        (*m_strings)[id] = range;
    }
    const InternStrings& intern_strings() const noexcept
    {
        return *m_strings;
    }
    util::StringBuffer& string_buffer() noexcept
    {
        return *m_string_buffer;
    }
    const util::StringBuffer& string_buffer() const noexcept
    {
        return *m_string_buffer;
    }

    /// Appends a new slot holding a copy of `instr`.
    void push_back(const Instruction& instr)
    {
        m_instructions.emplace_back(instr);
    }
    Slots& slots() noexcept
    {
        return m_instructions;
    }
    const Slots& slots() const noexcept
    {
        return m_instructions;
    }
    Instruction& get(InstructionPosition pos) noexcept
    {
        return m_instructions[pos.slot].at(pos.index);
    }
    const Instruction& get(InstructionPosition pos) const noexcept
    {
        return m_instructions[pos.slot].at(pos.index);
    }

    template <class SlotVector, class Value>
    class Iterator;
    using iterator = Iterator<Slots, Instruction>;
    using const_iterator = Iterator<const Slots, const Instruction>;

    /// Every instruction in order: slot by slot, a group's elements in order,
    /// nothing for an empty group.
    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

private:
    Slots m_instructions;
    std::shared_ptr<util::StringBuffer> m_string_buffer;
    std::shared_ptr<InternStrings> m_strings;
};

template <class SlotVector, class Value>
class Changeset::Iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Instruction;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() noexcept = default;
    Iterator(SlotVector* slots, size_t slot) noexcept
        : m_slots(slots)
        , m_pos{slot, 0}
    {
        skip_empty();
    }

    reference operator*() const noexcept
    {
        return (*m_slots)[m_pos.slot].at(m_pos.index);
    }
    pointer operator->() const noexcept
    {
        return &**this;
    }
    InstructionPosition position() const noexcept
    {
        return m_pos;
    }
    Iterator& operator++() noexcept
    {
        if (++m_pos.index >= (*m_slots)[m_pos.slot].size()) {
            ++m_pos.slot;
            m_pos.index = 0;
            skip_empty();
        }
        return *this;
    }
    Iterator operator++(int) noexcept
    {
        Iterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept
    {
        return a.m_pos == b.m_pos;
    }
    friend bool operator!=(const Iterator& a, const Iterator& b) noexcept
    {
        return !(a == b);
    }

private:
    SlotVector* m_slots = nullptr;
    InstructionPosition m_pos;

    void skip_empty() noexcept
    {
        while (m_pos.slot < m_slots->size() && (*m_slots)[m_pos.slot].size() == 0)
            ++m_pos.slot;
    }
};

inline Changeset::iterator Changeset::begin() noexcept
{
    return iterator(&m_instructions, 0);
}
inline Changeset::iterator Changeset::end() noexcept
{
    return iterator(&m_instructions, m_instructions.size());
}
inline Changeset::const_iterator Changeset::begin() const noexcept
{
    return const_iterator(&m_instructions, 0);
}
inline Changeset::const_iterator Changeset::end() const noexcept
{
    return const_iterator(&m_instructions, m_instructions.size());
}

} // namespace sync
} // namespace ombix

#endif
