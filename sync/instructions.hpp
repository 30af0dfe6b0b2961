#ifndef OMBIX_SYNC_INSTRUCTIONS_HPP
#define OMBIX_SYNC_INSTRUCTIONS_HPP

// The instruction model of a changeset: interned-string ids, byte ranges of a
// changeset's string buffer, typed payloads and the 19 instruction records, and
// the handler interface through which the encoder and the parser receive them.
// Every type here is a plain value: instructions are copied and moved as bytes.

#include "core/data_type.hpp"
#include "core/timestamp.hpp"
#include "core/util/string_data.hpp"
#include "sync/object_id.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>

namespace ombix {
namespace sync {

/// Id of a string interned in one changeset (or one encoder run); meaningless
/// outside it. All bits set means none.
struct InternString {
    static const InternString npos;

    uint32_t value = std::numeric_limits<uint32_t>::max();

    constexpr InternString() noexcept = default;
    constexpr explicit InternString(uint32_t v) noexcept
        : value(v)
    {
    }

    friend constexpr bool operator==(InternString a, InternString b) noexcept
    {
        return a.value == b.value;
    }
    friend constexpr bool operator!=(InternString a, InternString b) noexcept
    {
        return a.value != b.value;
    }
    friend constexpr bool operator<(InternString a, InternString b) noexcept
    {
        return a.value < b.value;
    }
};

inline constexpr InternString InternString::npos{};

/// Bytes [offset, offset + size) of a changeset's string buffer. Offsets rather
/// than pointers, so the buffer may grow and move.
struct StringBufferRange {
    uint32_t offset = 0;
    uint32_t size = 0;

    friend constexpr bool operator==(StringBufferRange a, StringBufferRange b) noexcept
    {
        return a.offset == b.offset && a.size == b.size;
    }
    friend constexpr bool operator!=(StringBufferRange a, StringBufferRange b) noexcept
    {
        return !(a == b);
    }
};

/// The typed value of an instruction: a value part, then the type.
struct Payload {
    enum class Type : int8_t {
        ImplicitlyNullifiedLink = -2, ///< a link whose target object was erased
        Null = -1,
        Int = type_Int,
        Bool = type_Bool,
        String = type_String,
        Binary = type_Binary,
        Timestamp = type_Timestamp,
        Float = type_Float,
        Double = type_Double,
        Link = type_Link,
    };

    struct Link {
        ObjectID target;
        InternString target_table;
    };

    union {
        int64_t int_value = 0;
        bool bool_value;
        float float_value;
        double double_value;
        StringBufferRange str_value; ///< String and Binary
        Timestamp timestamp_value;   ///< never null
        Link link_value;
    };
    Type type = Type::Null;

    constexpr Payload() noexcept {}
    explicit Payload(int64_t v) noexcept
        : int_value(v)
        , type(Type::Int)
    {
    }
    explicit Payload(bool v) noexcept
        : bool_value(v)
        , type(Type::Bool)
    {
    }
    explicit Payload(float v) noexcept
        : float_value(v)
        , type(Type::Float)
    {
    }
    explicit Payload(double v) noexcept
        : double_value(v)
        , type(Type::Double)
    {
    }
    /// A string, or with `is_binary` a binary value.
    explicit Payload(StringBufferRange range, bool is_binary = false) noexcept
        : str_value(range)
        , type(is_binary ? Type::Binary : Type::String)
    {
    }
    explicit Payload(Timestamp v) noexcept
        : timestamp_value(v)
        , type(Type::Timestamp)
    {
    }
    explicit Payload(Link v) noexcept
        : link_value(v)
        , type(Type::Link)
    {
    }
    static Payload implicitly_nullified_link() noexcept
    {
        Payload p;
        p.type = Type::ImplicitlyNullifiedLink;
        return p;
    }

    bool is_null() const noexcept
    {
        return type == Type::Null || type == Type::ImplicitlyNullifiedLink;
    }

    /// Same type and same value part; floats and doubles compare by their bits,
    /// and string ranges as ranges (not by content).
    friend bool operator==(const Payload& a, const Payload& b) noexcept;
    friend bool operator!=(const Payload& a, const Payload& b) noexcept
    {
        return !(a == b);
    }
};

/// One instruction: a type code and one of 19 bodies in a single fixed-size
/// record. Build one from a body (`Instruction{Instruction::Set{...}}`) and read
/// it back with `get_as<Instruction::Set>()` after checking `type`.
struct Instruction {
    enum class Type : uint8_t {
        SelectTable = 0,
        SelectField = 1,
        AddTable = 2,
        EraseTable = 3,
        CreateObject = 4,
        EraseObject = 5,
        Set = 6,
        AddInteger = 7,
        InsertSubstring = 8,
        EraseSubstring = 9,
        ClearTable = 10,
        AddColumn = 11,
        EraseColumn = 12,
        ArraySet = 13,
        ArrayInsert = 14,
        ArrayMove = 15,
        ArraySwap = 16,
        ArrayErase = 17,
        ArrayClear = 18,
    };
    static constexpr uint8_t num_types = 19;
    /// In a changeset's bytes, the record code that defines an interned string
    /// (an instruction's record starts with its type instead).
    static constexpr uint8_t intern_string_code = 63;

    struct SelectTable {
        static constexpr Type code = Type::SelectTable;
        InternString table;
    };
    /// Selects a list field of one object; `link_target_table` is the target of
    /// a link list, the interned empty string for other lists.
    struct SelectField {
        static constexpr Type code = Type::SelectField;
        ObjectID object;
        InternString field;
        InternString link_target_table;
    };
    /// Without a primary key: `primary_key_field` npos, `primary_key_type` -1.
    struct AddTable {
        static constexpr Type code = Type::AddTable;
        InternString table;
        InternString primary_key_field;
        DataType primary_key_type = DataType(-1);
        bool has_primary_key = false;
        bool primary_key_nullable = false;
    };
    struct EraseTable {
        static constexpr Type code = Type::EraseTable;
        InternString table;
    };
    /// `payload` is the primary key (Int, String or Null); Null without a key.
    struct CreateObject {
        static constexpr Type code = Type::CreateObject;
        Payload payload;
        ObjectID object;
        bool has_primary_key = false;
    };
    struct EraseObject {
        static constexpr Type code = Type::EraseObject;
        ObjectID object;
    };
    struct Set {
        static constexpr Type code = Type::Set;
        Payload payload;
        ObjectID object;
        InternString field;
        bool is_default = false; ///< written as a default by the local write
    };
    struct AddInteger {
        static constexpr Type code = Type::AddInteger;
        ObjectID object;
        InternString field;
        int64_t value = 0;
    };
    struct InsertSubstring {
        static constexpr Type code = Type::InsertSubstring;
        ObjectID object;
        InternString field;
        StringBufferRange value;
        uint32_t pos = 0; ///< byte offset
    };
    struct EraseSubstring {
        static constexpr Type code = Type::EraseSubstring;
        ObjectID object;
        InternString field;
        uint32_t pos = 0;
        uint32_t size = 0;
    };
    struct ClearTable {
        static constexpr Type code = Type::ClearTable;
    };
    /// `container_type` 0 is a plain field, 2 a list of values of `type`;
    /// `link_target_table` is npos unless `type` is Link or LinkList.
    struct AddColumn {
        static constexpr Type code = Type::AddColumn;
        InternString field;
        InternString link_target_table;
        DataType type = type_Int;
        int32_t container_type = 0;
        bool nullable = false;
    };
    struct EraseColumn {
        static constexpr Type code = Type::EraseColumn;
        InternString field;
    };
    struct ArraySet {
        static constexpr Type code = Type::ArraySet;
        Payload payload;
        uint32_t ndx = 0;
        uint32_t prior_size = 0; ///< the container's size before the instruction
    };
    struct ArrayInsert {
        static constexpr Type code = Type::ArrayInsert;
        Payload payload;
        uint32_t ndx = 0;
        uint32_t prior_size = 0;
    };
    struct ArrayMove {
        static constexpr Type code = Type::ArrayMove;
        uint32_t ndx_1 = 0;
        uint32_t ndx_2 = 0;
    };
    struct ArraySwap {
        static constexpr Type code = Type::ArraySwap;
        uint32_t ndx_1 = 0;
        uint32_t ndx_2 = 0;
    };
    struct ArrayErase {
        static constexpr Type code = Type::ArrayErase;
        uint32_t ndx = 0;
        uint32_t prior_size = 0;
        bool implicit_nullify = false; ///< follows from the erasure of the link's target
    };
    struct ArrayClear {
        static constexpr Type code = Type::ArrayClear;
        uint32_t prior_size = 0;
    };

    Type type = Type::ClearTable;

    Instruction() noexcept
        : m_clear_table()
    {
    }
    template <class Body, class = decltype(Body::code)>
    Instruction(const Body& body) noexcept
        : type(Body::code)
    {
        get_as<Body>() = body;
    }

    template <class Body>
    Body& get_as() noexcept
    {
        return *body<Body>();
    }
    template <class Body>
    const Body& get_as() const noexcept
    {
        return *const_cast<Instruction*>(this)->body<Body>();
    }

    /// Calls `f` with the body of this instruction's type.
    template <class F>
    decltype(auto) visit(F&& f);
    template <class F>
    decltype(auto) visit(F&& f) const;

    /// Same type and equal bodies (payloads as `Payload` compares them).
    friend bool operator==(const Instruction& a, const Instruction& b) noexcept;
    friend bool operator!=(const Instruction& a, const Instruction& b) noexcept
    {
        return !(a == b);
    }

private:
    union {
        SelectTable m_select_table;
        SelectField m_select_field;
        AddTable m_add_table;
        EraseTable m_erase_table;
        CreateObject m_create_object;
        EraseObject m_erase_object;
        Set m_set;
        AddInteger m_add_integer;
        InsertSubstring m_insert_substring;
        EraseSubstring m_erase_substring;
        ClearTable m_clear_table;
        AddColumn m_add_column;
        EraseColumn m_erase_column;
        ArraySet m_array_set;
        ArrayInsert m_array_insert;
        ArrayMove m_array_move;
        ArraySwap m_array_swap;
        ArrayErase m_array_erase;
        ArrayClear m_array_clear;
    };

    template <class Body>
    Body* body() noexcept;
};

// Instructions, slots and changesets copy instructions by value; nothing may
// make that more than a byte copy.
static_assert(std::is_trivially_copyable_v<Payload>);
static_assert(std::is_trivially_copyable_v<Instruction>);

#define OMBIX_SYNC_INSTRUCTION_BODY(Body, member)                                                                    \
    template <>                                                                                                      \
    inline Instruction::Body* Instruction::body<Instruction::Body>() noexcept                                        \
    {                                                                                                                \
        return &member;                                                                                              \
    }
OMBIX_SYNC_INSTRUCTION_BODY(SelectTable, m_select_table)
OMBIX_SYNC_INSTRUCTION_BODY(SelectField, m_select_field)
OMBIX_SYNC_INSTRUCTION_BODY(AddTable, m_add_table)
OMBIX_SYNC_INSTRUCTION_BODY(EraseTable, m_erase_table)
OMBIX_SYNC_INSTRUCTION_BODY(CreateObject, m_create_object)
OMBIX_SYNC_INSTRUCTION_BODY(EraseObject, m_erase_object)
OMBIX_SYNC_INSTRUCTION_BODY(Set, m_set)
OMBIX_SYNC_INSTRUCTION_BODY(AddInteger, m_add_integer)
OMBIX_SYNC_INSTRUCTION_BODY(InsertSubstring, m_insert_substring)
OMBIX_SYNC_INSTRUCTION_BODY(EraseSubstring, m_erase_substring)
OMBIX_SYNC_INSTRUCTION_BODY(ClearTable, m_clear_table)
OMBIX_SYNC_INSTRUCTION_BODY(AddColumn, m_add_column)
OMBIX_SYNC_INSTRUCTION_BODY(EraseColumn, m_erase_column)
OMBIX_SYNC_INSTRUCTION_BODY(ArraySet, m_array_set)
OMBIX_SYNC_INSTRUCTION_BODY(ArrayInsert, m_array_insert)
OMBIX_SYNC_INSTRUCTION_BODY(ArrayMove, m_array_move)
OMBIX_SYNC_INSTRUCTION_BODY(ArraySwap, m_array_swap)
OMBIX_SYNC_INSTRUCTION_BODY(ArrayErase, m_array_erase)
OMBIX_SYNC_INSTRUCTION_BODY(ArrayClear, m_array_clear)
#undef OMBIX_SYNC_INSTRUCTION_BODY

template <class F>
decltype(auto) Instruction::visit(F&& f)
{
    switch (type) {
        case Type::SelectTable:
            return f(m_select_table);
        case Type::SelectField:
            return f(m_select_field);
        case Type::AddTable:
            return f(m_add_table);
        case Type::EraseTable:
            return f(m_erase_table);
        case Type::CreateObject:
            return f(m_create_object);
        case Type::EraseObject:
            return f(m_erase_object);
        case Type::Set:
            return f(m_set);
        case Type::AddInteger:
            return f(m_add_integer);
        case Type::InsertSubstring:
            return f(m_insert_substring);
        case Type::EraseSubstring:
            return f(m_erase_substring);
        case Type::ClearTable:
            return f(m_clear_table);
        case Type::AddColumn:
            return f(m_add_column);
        case Type::EraseColumn:
            return f(m_erase_column);
        case Type::ArraySet:
            return f(m_array_set);
        case Type::ArrayInsert:
            return f(m_array_insert);
        case Type::ArrayMove:
            return f(m_array_move);
        case Type::ArraySwap:
            return f(m_array_swap);
        case Type::ArrayErase:
            return f(m_array_erase);
        case Type::ArrayClear:
            return f(m_array_clear);
    }
    // Every constructor sets one of the 19 codes.
    return f(m_clear_table);
}

template <class F>
decltype(auto) Instruction::visit(F&& f) const
{
    return const_cast<Instruction*>(this)->visit([&](auto& body) -> decltype(auto) {
        return f(static_cast<const std::remove_reference_t<decltype(body)>&>(body));
    });
}

/// What the encoder and the parser's changeset builder both consume.
class InstructionHandler {
public:
    /// Binds `id` to the text at `range` of the current string source.
    virtual void set_intern_string(InternString id, StringBufferRange range) = 0;
    /// Makes `bytes` findable again under the returned range.
    virtual StringBufferRange add_string_range(StringData bytes) = 0;
    virtual void handle(const Instruction&) = 0;

protected:
    ~InstructionHandler() = default;
};

} // namespace sync
} // namespace ombix

template <>
struct std::hash<ombix::sync::InternString> {
    size_t operator()(ombix::sync::InternString s) const noexcept
    {
        return s.value;
    }
};

#endif
