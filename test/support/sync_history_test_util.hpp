/*
 * Sets up a file with a client history for a test and turns the changesets its commits produce
 * into text that can be compared. A test writes through commit_write(), passes the version it
 * returns to stored_changeset(), and gives those bytes to changeset_lines(). That parses them and
 * formats each instruction with instruction_text(), which leaves values to payload_text(). Names
 * and strings are kept in the changeset itself, so both formatters need it beside the instruction
 * or payload.
 */
#ifndef OMBIX_TEST_SYNC_HISTORY_TEST_UTIL_HPP
#define OMBIX_TEST_SYNC_HISTORY_TEST_UTIL_HPP

// Helpers of the tests of the client history and instruction replication: a
// synchronised file in a directory of its own, and a changeset as one line of
// text per instruction.

#include "core/group/group_shared.hpp"
#include "core/util/file.hpp"
#include "noinst/client_history_impl.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/client_history.hpp"
#include "test/support/changeset_test_util.hpp"
#include "test/support/fork_test_util.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ombix::test {

/// A synchronised file: its history and a SharedGroup over it.
class SyncFile {
public:
    // Each initializer uses the one before it, and members are initialized in the order they are
    // declared, so that order must stay: directory, path, history, SharedGroup.
    explicit SyncFile(const sync::ClientHistory::Config& config = {})
        : m_dir(make_temp_dir("ombix_sync_"))
        , m_path(m_dir + "/s.ombix")
        , m_history(sync::create_client_history(m_path, config))
        , m_sg(new SharedGroup(*m_history))
    {
    }
    ~SyncFile()
    {
        // The SharedGroup was built on a reference to the history, so it goes first; the history
        // itself is destroyed after this body, as a member.
        m_sg.reset();
        util::remove_dir_recursive(m_dir);
    }
    SharedGroup& sg() noexcept { return *m_sg; }
    // The cast is unchecked and relies on create_client_history() returning a HistoryImpl.
    sync::HistoryImpl& history() noexcept { return static_cast<sync::HistoryImpl&>(*m_history); }
    const std::string& path() const noexcept { return m_path; }

private:
    std::string m_dir;
    std::string m_path;
    std::unique_ptr<sync::ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_sg;
};

/// Runs `write` in a write transaction of `file` and commits; the new version.
template <class Write>
uint64_t commit_write(SyncFile& file, Write&& write)
{
    // If the callback throws, the commit is skipped and the exception reaches the caller.
    write(file.sg().begin_write());
    return file.sg().commit();
}

// The text shows the type as well as the value: 3 is an int, 1.5f a float, 1.5d a double and '3' a
// string. Quotes inside a string are not escaped.
inline std::string payload_text(const sync::Changeset& cs, const sync::Payload& p)
{
    using T = sync::Payload::Type;
    std::ostringstream out;
    switch (p.type) {
        case T::ImplicitlyNullifiedLink:
            return "nullified";
        case T::Null:
            return "null";
        case T::Int:
            out << p.int_value;
            break;
        case T::Bool:
            return p.bool_value ? "true" : "false";
        case T::String:
            out << "'" << std::string(cs.get_string(p.str_value)) << "'";
            break;
        case T::Binary:
            // Binary data shares str_value with strings and is written in hex, so that unprintable
            // bytes can be read in a failure message.
            out << "bin(" << to_hex(cs.get_string(p.str_value).data(), p.str_value.size) << ")";
            break;
        case T::Timestamp:
            out << "ts(" << p.timestamp_value.get_seconds() << "," << p.timestamp_value.get_nanoseconds() << ")";
            break;
        case T::Float:
            // The stream's default precision of six significant digits applies here and to
            // doubles: 0.1234567 prints as 0.123457, so values that differ only further on look
            // alike.
            out << p.float_value << "f";
            break;
        case T::Double:
            out << p.double_value << "d";
            break;
        case T::Link:
            // The target table is an interned name, so it takes two lookups: the intern string
            // gives a range, and the range gives the text.
            out << p.link_value.target << " in " << std::string(cs.get_string(cs.get_intern_string(p.link_value.target_table)));
            break;
    }
    return out.str();
}

/// One instruction as text, for example "Set {0000-0001}.name = 'Ada'".
inline std::string instruction_text(const sync::Changeset& cs, const sync::Instruction& instr)
{
    using I = sync::Instruction;
    // Copies the text into a string of its own, so the result does not depend on the changeset's
    // buffer.
    auto name = [&](sync::InternString s) { return std::string(cs.get_string(cs.get_intern_string(s))); };
    std::ostringstream out;
    switch (instr.type) {
        case I::Type::SelectTable:
            out << "SelectTable " << name(instr.get_as<I::SelectTable>().table);
            break;
        case I::Type::SelectField: {
            const auto& i = instr.get_as<I::SelectField>();
            out << "SelectField " << i.object << "." << name(i.field);
            // The arrow appears only when the target table's name is not empty.
            if (!name(i.link_target_table).empty())
                out << " -> " << name(i.link_target_table);
            break;
        }
        case I::Type::AddTable: {
            const auto& i = instr.get_as<I::AddTable>();
            out << "AddTable " << name(i.table);
            // The key's type is printed as its enum number, after the field's name.
            if (i.has_primary_key)
                out << " key " << name(i.primary_key_field) << " " << int(i.primary_key_type)
                    << (i.primary_key_nullable ? " nullable" : "");
            break;
        }
        case I::Type::EraseTable:
            out << "EraseTable " << name(instr.get_as<I::EraseTable>().table);
            break;
        case I::Type::CreateObject: {
            const auto& i = instr.get_as<I::CreateObject>();
            out << "CreateObject " << i.object;
            // The payload is read only when there is a primary key; otherwise the line ends with
            // the object.
            if (i.has_primary_key)
                out << " key " << payload_text(cs, i.payload);
            break;
        }
        case I::Type::EraseObject:
            out << "EraseObject " << instr.get_as<I::EraseObject>().object;
            break;
        case I::Type::Set: {
            const auto& i = instr.get_as<I::Set>();
            // A default value is marked before the equals sign, as in ".name default = 'Ada'", so
            // it cannot pass for an ordinary set.
            out << "Set " << i.object << "." << name(i.field) << (i.is_default ? " default" : "") << " = "
                << payload_text(cs, i.payload);
            break;
        }
        case I::Type::AddInteger: {
            const auto& i = instr.get_as<I::AddInteger>();
            out << "AddInteger " << i.object << "." << name(i.field) << " += " << i.value;
            break;
        }
        case I::Type::InsertSubstring: {
            const auto& i = instr.get_as<I::InsertSubstring>();
            out << "InsertSubstring " << i.object << "." << name(i.field) << " @" << i.pos << " '"
                << std::string(cs.get_string(i.value)) << "'";
            break;
        }
        case I::Type::EraseSubstring: {
            const auto& i = instr.get_as<I::EraseSubstring>();
            // "@3 #2" means two units erased from position 3.
            out << "EraseSubstring " << i.object << "." << name(i.field) << " @" << i.pos << " #" << i.size;
            break;
        }
        case I::Type::ClearTable:
            out << "ClearTable";
            break;
        case I::Type::AddColumn: {
            const auto& i = instr.get_as<I::AddColumn>();
            out << "AddColumn " << name(i.field) << " " << int(i.type) << (i.container_type == 2 ? " list" : "")
                << (i.nullable ? " nullable" : "");
            // Tested before the lookup, so that npos is never passed to name().
            if (i.link_target_table != sync::InternString::npos)
                out << " -> " << name(i.link_target_table);
            break;
        }
        case I::Type::EraseColumn:
            out << "EraseColumn " << name(instr.get_as<I::EraseColumn>().field);
            break;
        case I::Type::ArraySet: {
            const auto& i = instr.get_as<I::ArraySet>();
            // Index and prior size are written as a pair: "2/5" is index 2 in a list that had 5
            // elements. ArrayInsert and ArrayErase use the same form.
            out << "ArraySet " << i.ndx << "/" << i.prior_size << " = " << payload_text(cs, i.payload);
            break;
        }
        case I::Type::ArrayInsert: {
            const auto& i = instr.get_as<I::ArrayInsert>();
            out << "ArrayInsert " << i.ndx << "/" << i.prior_size << " = " << payload_text(cs, i.payload);
            break;
        }
        case I::Type::ArrayMove: {
            const auto& i = instr.get_as<I::ArrayMove>();
            out << "ArrayMove " << i.ndx_1 << " " << i.ndx_2;
            break;
        }
        case I::Type::ArraySwap: {
            const auto& i = instr.get_as<I::ArraySwap>();
            out << "ArraySwap " << i.ndx_1 << " " << i.ndx_2;
            break;
        }
        case I::Type::ArrayErase: {
            const auto& i = instr.get_as<I::ArrayErase>();
            out << "ArrayErase " << i.ndx << "/" << i.prior_size << (i.implicit_nullify ? " nullify" : "");
            break;
        }
        case I::Type::ArrayClear:
            out << "ArrayClear " << instr.get_as<I::ArrayClear>().prior_size;
            break;
    }
    // The switch has no default, so an instruction type without a case gives an empty text.
    return out.str();
}

/// The changeset `bytes`, one line per instruction.
inline std::vector<std::string> changeset_lines(const std::string& bytes)
{
    sync::Changeset cs;
    // The second argument is one more than the input's length, so it is not zero even for an empty
    // changeset.
    BlockInputStream in(bytes, bytes.size() + 1);
    sync::parse_changeset(in, cs);
    std::vector<std::string> lines;
    for (const sync::Instruction& instr : cs)
        lines.push_back(instruction_text(cs, instr));
    return lines;
}

/// The changeset stored for `version`.
inline std::string stored_changeset(sync::HistoryImpl& history, uint64_t version)
{
    std::unique_ptr<char[]> buffer;
    // copy_all() allocates the buffer and returns the length, which is passed on explicitly
    // because a changeset may contain zero bytes.
    const size_t size = history.get_entry(version).changeset.copy_all(buffer);
    return std::string(buffer.get(), size);
}

} // namespace ombix::test

#endif
