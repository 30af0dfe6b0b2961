#ifndef OMBIX_SYNC_INSTRUCTION_APPLIER_HPP
#define OMBIX_SYNC_INSTRUCTION_APPLIER_HPP

// Carries out the instructions of one received changeset on a group, through
// the table layer and the identity operations of sync/object.hpp. Every
// instruction is checked against the group as it stands before anything of it
// is written; a failed check throws BadChangesetError with a fixed text (and
// the object concerned, for a missing object or a key that would change), and
// what earlier instructions wrote stays: the caller applies inside a write
// transaction and rolls it back on any error. No key ever changes: an object
// is named by its key in every changeset.

#include "core/group/group.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/logger.hpp"
#include "core/util/string_data.hpp"
#include "sync/changeset.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/instructions.hpp"
#include "sync/object.hpp"

#include <cstddef>
#include <optional>

namespace ombix {
namespace sync {

/// Class names of at most this many bytes name a table ("class_" and the name
/// stay within a table name's 63 bytes).
inline constexpr size_t max_class_name_size = 56;

/// The table of the object type `class_name`, or none. Throws
/// BadChangesetError "class name too long" beyond max_class_name_size bytes,
/// LogicError "Detached accessor" on a detached group.
TableRef table_for_class_name(Group&, StringData class_name);

/// Applies one changeset to a group; made for one changeset, then dropped.
/// Runs on the thread that owns the group, inside its write transaction.
class InstructionApplier {
public:
    explicit InstructionApplier(Group& group) noexcept
        : m_group(group)
    {
    }

    /// Carries out every instruction of `changeset` in order (empty groups of
    /// slots are skipped), writing one trace line per instruction to `logger`
    /// when given. Throws BadChangesetError at the first instruction that does
    /// not fit the group; errors of the table layer (LogicError) and of the
    /// identity operations pass through. On any error the group is left partly
    /// changed.
    void apply(const Changeset& changeset, util::Logger* logger = nullptr);

private:
    Group& m_group;
    const Changeset* m_changeset = nullptr;
    util::Logger* m_logger = nullptr;
    TableRef m_table;
    TableRef m_container;    // the subtable of a list of primitive values
    LinkViewRef m_link_list; // set together with m_link_target
    TableRef m_link_target;
    // The tables' identity rules, kept from one instruction to the next until
    // one adds or removes a table or a column.
    mutable std::optional<TableInfoCache> m_identities;

    void operator()(const Instruction::SelectTable&);
    void operator()(const Instruction::SelectField&);
    void operator()(const Instruction::AddTable&);
    void operator()(const Instruction::EraseTable&);
    void operator()(const Instruction::CreateObject&);
    void operator()(const Instruction::EraseObject&);
    void operator()(const Instruction::Set&);
    void operator()(const Instruction::AddInteger&);
    void operator()(const Instruction::InsertSubstring&);
    void operator()(const Instruction::EraseSubstring&);
    void operator()(const Instruction::ClearTable&);
    void operator()(const Instruction::AddColumn&);
    void operator()(const Instruction::EraseColumn&);
    void operator()(const Instruction::ArraySet&);
    void operator()(const Instruction::ArrayInsert&);
    void operator()(const Instruction::ArrayMove&);
    void operator()(const Instruction::ArraySwap&);
    void operator()(const Instruction::ArrayErase&);
    void operator()(const Instruction::ArrayClear&);

    StringData get_string(InternString) const;
    StringData get_string(StringBufferRange) const;
    Table& selected_table(const char* none_message) const;
    void check_table_selected() const;
    Table* selected_container() const;
    LinkView* selected_link_list() const;
    TableInfoCache& identities() const;
    size_t row_for_object(const Table&, ObjectID) const;
    size_t link_list_target_row(const Payload&) const;

    template <class... Params>
    void log(const char* message, Params&&... params)
    {
        if (m_logger)
            m_logger->trace(message, std::forward<Params>(params)...);
    }
    void check_identity_write(const Table&, size_t col, bool keeps_value) const;
    static bool is_object_id(const Table&, size_t col);
    bool holds_value(const Table&, size_t col, size_t row, const Payload&) const;
    [[noreturn]] void refuse_key_change(const Table&, size_t row) const;
    /// Refuses with `message` followed by the object no row of `table` holds.
    [[noreturn]] void refuse_missing(const char* message, const Table&, ObjectID) const;
    bool is_primary_key(const Table&, size_t col) const;
    void set_value(Table&, size_t col, size_t row, const Instruction::Set&);
    void set_array_value(Table& container, size_t col, const Instruction::ArraySet&);
    void set_link_list_value(LinkView&, const Instruction::ArraySet&);
};

} // namespace sync
} // namespace ombix

#endif
