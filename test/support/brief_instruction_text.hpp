/*
 * Renders one instruction, or a whole changeset, as compact text that can be compared as a string.
 * An instruction holds its names and strings as references into a changeset, so each one must be
 * rendered with the changeset it belongs to. The text leaves details out, so different
 * instructions can read the same, and equal text does not prove equal changesets.
 */
#ifndef OMBIX_TEST_BRIEF_INSTRUCTION_TEXT_HPP
#define OMBIX_TEST_BRIEF_INSTRUCTION_TEXT_HPP

// A short text form of a changeset's instructions, names resolved, for the
// transformer's tables of cases and for failure messages.

#include "sync/changeset.hpp"

#include <sstream>
#include <string>

namespace ombix::test {

inline std::string brief_instruction_text(const sync::Changeset& c, const sync::Instruction& instr)
{
    using I = sync::Instruction;
    // Resolves a name in two steps, from the interned id to a buffer range and from that to the
    // characters. The npos id, which stands for no name, has nothing to look up and must be caught
    // first.
    auto name = [&](sync::InternString id) -> std::string {
        if (id == sync::InternString::npos)
            return "-";
        const StringData s = c.get_string(c.get_intern_string(id));
        return std::string(s.data(), s.size());
    };
    // Only `lo` is printed, so ObjectID(0, 2) and ObjectID(1, 2) both read "2"; cases should use
    // objects that differ in `lo`.
    auto obj = [](ObjectID id) { return std::to_string(id.lo); };
    auto payload = [&](const sync::Payload& p) -> std::string {
        switch (p.type) {
            case sync::Payload::Type::Int:
                return std::to_string(p.int_value);
            case sync::Payload::Type::Null:
                return "null";
            case sync::Payload::Type::ImplicitlyNullifiedLink:
                return "nullified";
            case sync::Payload::Type::Link:
                // Table name and object number are joined without a separator: a link to object 10
                // of class_B reads "->class_B10".
                return "->" + name(p.link_value.target_table) + obj(p.link_value.target);
            case sync::Payload::Type::String: {
                const StringData s = c.get_string(p.str_value);
                return "'" + std::string(s.data(), s.size()) + "'";
            }
            // The remaining payload types share one text, so a difference in their values does not
            // show.
            default:
                return "?";
        }
    };
    std::ostringstream out;
    // Without a default case, an instruction type not listed here gives an empty string.
    switch (instr.type) {
        case I::Type::SelectTable:
            out << "SelectTable(" << name(instr.get_as<I::SelectTable>().table) << ")";
            break;
        case I::Type::SelectField: {
            const auto& s = instr.get_as<I::SelectField>();
            out << "SelectField(" << obj(s.object) << "." << name(s.field) << ")";
            break;
        }
        case I::Type::AddTable:
            out << "AddTable(" << name(instr.get_as<I::AddTable>().table) << ")";
            break;
        case I::Type::EraseTable:
            out << "EraseTable(" << name(instr.get_as<I::EraseTable>().table) << ")";
            break;
        case I::Type::CreateObject:
            // The primary key is left out: an object created with a key reads the same as one
            // created without.
            out << "CreateObject(" << obj(instr.get_as<I::CreateObject>().object) << ")";
            break;
        case I::Type::EraseObject:
            out << "EraseObject(" << obj(instr.get_as<I::EraseObject>().object) << ")";
            break;
        case I::Type::Set: {
            const auto& s = instr.get_as<I::Set>();
            // Setting field i of object 1 to 5 reads "Set(1.i,5)", or "Set(1.i,5,default)" when it
            // is a default value.
            out << "Set(" << obj(s.object) << "." << name(s.field) << "," << payload(s.payload)
                << (s.is_default ? ",default" : "") << ")";
            break;
        }
        case I::Type::AddInteger: {
            const auto& s = instr.get_as<I::AddInteger>();
            out << "AddInteger(" << obj(s.object) << "." << name(s.field) << "," << s.value << ")";
            break;
        }
        case I::Type::InsertSubstring: {
            // Shows the length of the inserted text instead of the text itself: "abc" put at
            // position 2 of field s in object 1 reads "InsertSubstring(1.s,2,3)".
            const auto& s = instr.get_as<I::InsertSubstring>();
            out << "InsertSubstring(" << obj(s.object) << "." << name(s.field) << "," << s.pos << ","
                << s.value.size << ")";
            break;
        }
        case I::Type::EraseSubstring: {
            const auto& s = instr.get_as<I::EraseSubstring>();
            out << "EraseSubstring(" << obj(s.object) << "." << name(s.field) << "," << s.pos << "," << s.size
                << ")";
            break;
        }
        case I::Type::ClearTable:
            out << "ClearTable";
            break;
        case I::Type::AddColumn:
            out << "AddColumn(" << name(instr.get_as<I::AddColumn>().field) << ")";
            break;
        case I::Type::EraseColumn:
            out << "EraseColumn(" << name(instr.get_as<I::EraseColumn>().field) << ")";
            break;
        case I::Type::ArraySet: {
            const auto& s = instr.get_as<I::ArraySet>();
            // Array instructions name neither object nor field, so the list they act on shows only
            // in the SelectField before them. Value 7 set at index 0 of a one-element list reads
            // "ArraySet(0,7,prior 1)".
            out << "ArraySet(" << s.ndx << "," << payload(s.payload) << ",prior " << s.prior_size << ")";
            break;
        }
        case I::Type::ArrayInsert: {
            const auto& s = instr.get_as<I::ArrayInsert>();
            out << "ArrayInsert(" << s.ndx << "," << payload(s.payload) << ",prior " << s.prior_size << ")";
            break;
        }
        case I::Type::ArrayMove:
            out << "ArrayMove(" << instr.get_as<I::ArrayMove>().ndx_1 << "," << instr.get_as<I::ArrayMove>().ndx_2
                << ")";
            break;
        case I::Type::ArraySwap:
            out << "ArraySwap(" << instr.get_as<I::ArraySwap>().ndx_1 << "," << instr.get_as<I::ArraySwap>().ndx_2
                << ")";
            break;
        case I::Type::ArrayErase: {
            const auto& s = instr.get_as<I::ArrayErase>();
            out << "ArrayErase(" << s.ndx << ",prior " << s.prior_size << (s.implicit_nullify ? ",nullify" : "")
                << ")";
            break;
        }
        case I::Type::ArrayClear:
            out << "ArrayClear";
            break;
    }
    return out.str();
}

/// The instructions left in `c`, "; " between them.
inline std::string brief_changeset_text(const sync::Changeset& c)
{
    std::string out;
    // The separator goes in front of each text once something has been written, so none trails at
    // the end: "SelectTable(class_A); CreateObject(1)". A changeset without instructions gives an
    // empty string.
    for (const sync::Instruction& instr : c)
        out += (out.empty() ? "" : "; ") + brief_instruction_text(c, instr);
    return out;
}

} // namespace ombix::test

#endif
