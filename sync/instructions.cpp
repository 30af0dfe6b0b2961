/*
 * Decides when two recorded instructions, or the payloads inside them, count as equal. Instruction
 * equality first compares type codes, then has `visit` hand the left operand's body to a functor
 * that fetches the same kind of body from the right operand and compares the two field by field;
 * bodies that carry a value defer to the payload comparison. Interned strings compare by id and
 * buffer text by its range, so the result is meaningful only when both operands use the same
 * intern table and string buffer.
 */
#include "sync/instructions.hpp"

#include <cstring>

namespace ombix {
namespace sync {

bool operator==(const Payload& a, const Payload& b) noexcept
{
    // The type must match before the union is touched: it tells which member is live, and the
    // switch below reads that same member from both sides.
    if (a.type != b.type)
        return false;
    switch (a.type) {
        // No value part to compare. A Null and an ImplicitlyNullifiedLink never meet here, since
        // their types differ and the check above has already returned false.
        case Payload::Type::ImplicitlyNullifiedLink:
        case Payload::Type::Null:
            return true;
        case Payload::Type::Int:
            return a.int_value == b.int_value;
        case Payload::Type::Bool:
            return a.bool_value == b.bool_value;
        // Both kinds keep a range in `str_value`. The same three bytes stored twice, at {0, 3} and
        // at {10, 3}, compare unequal.
        case Payload::Type::String:
        case Payload::Type::Binary:
            return a.str_value == b.str_value;
        case Payload::Type::Timestamp:
            return a.timestamp_value == b.timestamp_value;
        case Payload::Type::Float:
            // Comparing bits makes a NaN equal to an identical NaN, which `==` would deny, and
            // keeps 0.0 and -0.0 apart.
            return std::memcmp(&a.float_value, &b.float_value, sizeof(float)) == 0;
        case Payload::Type::Double:
            return std::memcmp(&a.double_value, &b.double_value, sizeof(double)) == 0;
        case Payload::Type::Link:
            return a.link_value.target == b.link_value.target &&
                   a.link_value.target_table == b.link_value.target_table;
    }
    // Reached only if `type` holds a value outside the enumerators.
    return false;
}

namespace {

// Compares the visited body with the one in `other`. Each overload reads `other` through `get_as`,
// which does not check the type, so the caller must have found the types equal. Fields are listed
// one by one because a byte comparison would also see padding and unused union bytes; a field
// added to a body must be added here too, or instructions differing only in it compare equal.
struct BodyEquals {
    const Instruction& other;

    bool operator()(const Instruction::SelectTable& a) const
    {
        return a.table == other.get_as<Instruction::SelectTable>().table;
    }
    bool operator()(const Instruction::SelectField& a) const
    {
        const auto& b = other.get_as<Instruction::SelectField>();
        return a.object == b.object && a.field == b.field && a.link_target_table == b.link_target_table;
    }
    bool operator()(const Instruction::AddTable& a) const
    {
        const auto& b = other.get_as<Instruction::AddTable>();
        return a.table == b.table && a.primary_key_field == b.primary_key_field &&
               a.primary_key_type == b.primary_key_type && a.has_primary_key == b.has_primary_key &&
               a.primary_key_nullable == b.primary_key_nullable;
    }
    bool operator()(const Instruction::EraseTable& a) const
    {
        return a.table == other.get_as<Instruction::EraseTable>().table;
    }
    bool operator()(const Instruction::CreateObject& a) const
    {
        const auto& b = other.get_as<Instruction::CreateObject>();
        // `has_primary_key` matters because a null key and no key both carry a Null payload.
        return a.payload == b.payload && a.object == b.object && a.has_primary_key == b.has_primary_key;
    }
    bool operator()(const Instruction::EraseObject& a) const
    {
        return a.object == other.get_as<Instruction::EraseObject>().object;
    }
    bool operator()(const Instruction::Set& a) const
    {
        const auto& b = other.get_as<Instruction::Set>();
        return a.payload == b.payload && a.object == b.object && a.field == b.field && a.is_default == b.is_default;
    }
    bool operator()(const Instruction::AddInteger& a) const
    {
        const auto& b = other.get_as<Instruction::AddInteger>();
        return a.object == b.object && a.field == b.field && a.value == b.value;
    }
    bool operator()(const Instruction::InsertSubstring& a) const
    {
        const auto& b = other.get_as<Instruction::InsertSubstring>();
        return a.object == b.object && a.field == b.field && a.value == b.value && a.pos == b.pos;
    }
    bool operator()(const Instruction::EraseSubstring& a) const
    {
        const auto& b = other.get_as<Instruction::EraseSubstring>();
        return a.object == b.object && a.field == b.field && a.pos == b.pos && a.size == b.size;
    }
    bool operator()(const Instruction::ClearTable&) const
    {
        // The body has no fields, so equal types are enough.
        return true;
    }
    bool operator()(const Instruction::AddColumn& a) const
    {
        const auto& b = other.get_as<Instruction::AddColumn>();
        return a.field == b.field && a.link_target_table == b.link_target_table && a.type == b.type &&
               a.container_type == b.container_type && a.nullable == b.nullable;
    }
    bool operator()(const Instruction::EraseColumn& a) const
    {
        return a.field == other.get_as<Instruction::EraseColumn>().field;
    }
    bool operator()(const Instruction::ArraySet& a) const
    {
        const auto& b = other.get_as<Instruction::ArraySet>();
        // The same write at index 2 differs if one list held 3 elements before it and the other 4.
        return a.payload == b.payload && a.ndx == b.ndx && a.prior_size == b.prior_size;
    }
    bool operator()(const Instruction::ArrayInsert& a) const
    {
        const auto& b = other.get_as<Instruction::ArrayInsert>();
        return a.payload == b.payload && a.ndx == b.ndx && a.prior_size == b.prior_size;
    }
    bool operator()(const Instruction::ArrayMove& a) const
    {
        const auto& b = other.get_as<Instruction::ArrayMove>();
        return a.ndx_1 == b.ndx_1 && a.ndx_2 == b.ndx_2;
    }
    bool operator()(const Instruction::ArraySwap& a) const
    {
        const auto& b = other.get_as<Instruction::ArraySwap>();
        return a.ndx_1 == b.ndx_1 && a.ndx_2 == b.ndx_2;
    }
    bool operator()(const Instruction::ArrayErase& a) const
    {
        const auto& b = other.get_as<Instruction::ArrayErase>();
        return a.ndx == b.ndx && a.prior_size == b.prior_size && a.implicit_nullify == b.implicit_nullify;
    }
    bool operator()(const Instruction::ArrayClear& a) const
    {
        return a.prior_size == other.get_as<Instruction::ArrayClear>().prior_size;
    }
};

} // namespace

bool operator==(const Instruction& a, const Instruction& b) noexcept
{
    // The order matters: `&&` keeps `BodyEquals` from running on bodies of different types.
    return a.type == b.type && a.visit(BodyEquals{b});
}

} // namespace sync
} // namespace ombix
