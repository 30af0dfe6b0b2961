// When the server first gives the file its identifier, objects of tables
// without primary key that were created before carry 0 as the high half of
// their identity. They receive the identifier in place, in the file and in
// every changeset still to be uploaded, so that they are named alike here and
// on every other client.

#include "core/impl/input_stream.hpp"
#include "noinst/client_history_impl.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/instruction_applier.hpp"
#include "sync/object.hpp"

#include <memory>

namespace ombix {
namespace sync {

namespace {

// "!OID" interleaves the identity's halves: lo bits 0-7 and 8-31 go to bits
// 0-7 and 16-39, hi bits 0-7 and 8-31 to bits 8-15 and 40-63.
int64_t local_id_with_high_half(int64_t local_id, uint64_t hi) noexcept
{
    const uint64_t lo_bits = uint64_t(local_id) & 0x000000ffffff00ffull;
    return int64_t(lo_bits | (hi & 0xff) << 8 | (hi >> 8 & 0xffffff) << 40);
}

bool is_table_without_key(TableInfoCache& cache, const Table* table)
{
    return table && cache.get_table_info(*table).primary_key_column == Table::npos;
}

// Walks one changeset, giving every object it names in a table without
// primary key the high half `ident`.
class IdentRewriter {
public:
    IdentRewriter(Group& group, TableInfoCache& cache, uint64_t ident) noexcept
        : m_group(group)
        , m_cache(cache)
        , m_ident(ident)
    {
    }

    void rewrite(Changeset& changeset)
    {
        m_changeset = &changeset;
        m_table_without_key = false;
        m_link_target_without_key = false;
        for (Instruction& instr : changeset)
            instr.visit([this](auto& body) { (*this)(body); });
    }

    void operator()(Instruction::SelectTable& i)
    {
        m_table_without_key = without_key(i.table);
    }
    void operator()(Instruction::SelectField& i)
    {
        object(i.object);
        m_link_target_without_key = i.link_target_table != InternString::npos && without_key(i.link_target_table);
    }
    void operator()(Instruction::CreateObject& i) { object(i.object); }
    void operator()(Instruction::EraseObject& i) { object(i.object); }
    void operator()(Instruction::Set& i)
    {
        object(i.object);
        if (i.payload.type == Payload::Type::Link && without_key(i.payload.link_value.target_table))
            i.payload.link_value.target.hi = m_ident;
    }
    void operator()(Instruction::AddInteger& i) { object(i.object); }
    void operator()(Instruction::InsertSubstring& i) { object(i.object); }
    void operator()(Instruction::EraseSubstring& i) { object(i.object); }
    void operator()(Instruction::ArraySet& i) { list_link(i.payload); }
    void operator()(Instruction::ArrayInsert& i) { list_link(i.payload); }
    template <class Other>
    void operator()(Other&)
    {
    }

private:
    Group& m_group;
    TableInfoCache& m_cache;
    const uint64_t m_ident;
    const Changeset* m_changeset = nullptr;
    bool m_table_without_key = false;
    bool m_link_target_without_key = false;

    bool without_key(InternString class_name)
    {
        const TableRef table = table_for_class_name(m_group, m_changeset->get_string(class_name));
        return is_table_without_key(m_cache, table.get());
    }
    void object(ObjectID& id) const noexcept
    {
        if (m_table_without_key)
            id.hi = m_ident;
    }
    void list_link(Payload& payload) const noexcept
    {
        if (payload.type == Payload::Type::Link && m_link_target_without_key)
            payload.link_value.target.hi = m_ident;
    }
};

} // namespace

void HistoryImpl::rewrite_object_ids(uint64_t client_file_ident)
{
    Group& group = *m_group;
    check_attached(group);
    TableInfoCache cache(group);
    for (size_t t = 0; t < group.size(); ++t) {
        const StringData name = group.get_table_name(t);
        if (name == "metadata" || name == "pk")
            continue;
        const TableRef table = group.get_table_by_index(t);
        if (!is_table_without_key(cache, table.get()))
            continue;
        const size_t col = table->get_column_index(object_id_column_name);
        if (col == Table::npos)
            continue;
        const bool nullable = table->is_nullable(col);
        for (size_t row = 0; row < table->size(); ++row) {
            const int64_t local_id = nullable && table->is_null(col, row) ? 0 : table->get_int(col, row);
            table->set_int(col, row, local_id_with_high_half(local_id, client_file_ident));
        }
    }
}

void HistoryImpl::rewrite_stored_changesets(uint64_t client_file_ident)
{
    TableInfoCache cache(*m_group);
    IdentRewriter rewriter(*m_group, cache, client_file_ident);
    std::unique_ptr<char[]> bytes;
    util::StringBuffer encoded;
    for (size_t row = 0; row < m_sync_history_size; ++row) {
        // Parsed from a copy: the row is overwritten below.
        const size_t size = ChunkedBinaryValue(*m_changesets, row).copy_all(bytes);
        if (size == 0)
            continue;
        Changeset changeset;
        _impl::SimpleNoCopyInputStream input(bytes.get(), size);
        parse_changeset(input, changeset);
        rewriter.rewrite(changeset);
        encoded.clear();
        encode_changeset(changeset, encoded);
        m_changesets->set(row, BinaryData(encoded.data() ? encoded.data() : "", encoded.size()));
    }
}

} // namespace sync
} // namespace ombix
