/*
 * Lets tests run the transaction log encoder without a real database file. The replication class
 * hands back the bytes encoded so far and, when a changeset is prepared, copies it into a list the
 * test can inspect. The fake accessors answer the encoder's questions about paths, links, sizes
 * and types from public fields that the test fills in first. They point to one another without
 * owning, so a table must outlive whatever refers to it. The two functions at the end convert
 * between log bytes and readable hex.
 */
#ifndef OMBIX_TEST_TRANSACT_LOG_TEST_UTIL_HPP
#define OMBIX_TEST_TRANSACT_LOG_TEST_UTIL_HPP

// A concrete replication that keeps its committed changesets, and stand-ins
// for the table, descriptor and link-list accessors the encoder is given.

#include "core/impl/replication.hpp"
#include "core/impl/transact_log_convenient_encoder.hpp"

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ombix {
namespace test {

class TestReplication : public TrivialReplication {
public:
    TestReplication()
        : TrivialReplication("test.ombix")
    {
    }

    using TrivialReplication::get_uncommitted_changes;
    using TrivialReplication::is_history_updated;
    using TrivialReplication::transact_log_capacity;
    using TransactLogConvenientEncoder::get_encoder;

    std::string log() const
    {
        BinaryData b = get_uncommitted_changes();
        // An empty log may come with a null pointer, which std::string must not be given even for
        // zero bytes.
        return std::string(b.data() ? b.data() : "", b.size());
    }

    void open_history_at(version_type) override {}
    void close_history() override {}
    // Reports no history at all: the type is none, the schema version 0 and the history pointer
    // null, so the open, close and upgrade hooks have nothing to do.
    HistoryType get_history_type() const noexcept override
    {
        return hist_None;
    }
    int get_history_schema_version() const noexcept override
    {
        return 0;
    }
    bool is_upgradable_history_schema(int) const noexcept override
    {
        return false;
    }
    void upgrade_history_schema(int) override {}
    _impl::History* get_history() override
    {
        return nullptr;
    }

    struct Changeset {
        // The address as it was passed in, not owned. Read the contents from `bytes`, which is a
        // copy.
        const char* data;
        std::string bytes;
        version_type orig_version;
    };
    std::vector<Changeset> changesets;
    int finalized = 0;

protected:
    // Records the changeset at once and answers the next version, so one based on version 4 gives
    // 5. Finalizing only raises a counter, so an entry stays in the list whether or not it is
    // finalized.
    version_type prepare_changeset(const char* data, size_t size, version_type orig_version) override
    {
        changesets.push_back({data, std::string(data ? data : "", size), orig_version});
        return orig_version + 1;
    }
    void finalize_changeset() noexcept override
    {
        ++finalized;
    }
};

/// A table: group-level when `parent` is null, else the subtable in row
/// `index_in_parent` of column `parent_col` of `parent`.
class FakeTable final : public _impl::TransactLogTable {
public:
    size_t index_in_parent = 0;
    const FakeTable* parent = nullptr;
    size_t parent_col = 0;
    size_t rows = 0;
    std::map<size_t, std::pair<size_t, size_t>> links;        // column -> (target index, backlink column)
    std::map<std::pair<size_t, size_t>, size_t> backlinks;    // (origin table, origin column) -> column

    FakeTable(size_t ndx, const FakeTable* parent_table = nullptr, size_t col = 0)
        : index_in_parent(ndx)
        , parent(parent_table)
        , parent_col(col)
    {
    }

    size_t log_row_count() const noexcept override
    {
        return rows;
    }
    // Writes the path from the innermost table outwards and returns the position after the last
    // element. A subtable in row 2 of column 1 of group-level table 5 gives 2, 1, 5. Space is
    // checked before each write, and null means that the buffer is too small.
    size_t* log_record_path(size_t* begin, size_t* end) const noexcept override
    {
        if (begin == end)
            return nullptr;
        *begin++ = index_in_parent;
        if (!parent)
            return begin;
        if (begin == end)
            return nullptr;
        *begin++ = parent_col;
        return parent->log_record_path(begin, end);
    }
    size_t log_link_target_index(size_t col) const override
    {
        // A column the test has not registered throws std::out_of_range instead of yielding a
        // made-up index.
        return links.at(col).first;
    }
    size_t log_link_backlink_column(size_t col) const override
    {
        return links.at(col).second;
    }
    size_t log_backlink_column(size_t origin_table_ndx, size_t origin_col) const override
    {
        return backlinks.at({origin_table_ndx, origin_col});
    }
};

/// A descriptor of `root`, reached through the subtable columns `path`.
class FakeDescriptor : public _impl::TransactLogDescriptor {
public:
    const FakeTable* root;
    std::vector<size_t> path;
    std::map<size_t, DataType> types;

    FakeDescriptor(const FakeTable& table, std::vector<size_t> column_path = {})
        : root(&table)
        , path(std::move(column_path))
    {
    }

    const _impl::TransactLogTable& log_root_table() const noexcept override
    {
        return *root;
    }
    const ColumnSpec* log_spec() const noexcept override
    {
        // Only its identity matters.
        return reinterpret_cast<const ColumnSpec*>(&m_spec_identity);
    }
    // Places the path flush against `end` and returns where it starts: two columns in a buffer of
    // five fill the last two slots. An empty path returns `end`, which differs from the null for
    // too little room.
    size_t* log_record_path_backwards(size_t* begin, size_t* end) const noexcept override
    {
        if (size_t(end - begin) < path.size())
            return nullptr;
        size_t* p = end - path.size();
        std::copy(path.begin(), path.end(), p);
        return p;
    }
    DataType log_column_type(size_t col) const override
    {
        auto i = types.find(col);
        // Columns without a registered type count as integers.
        return i == types.end() ? type_Int : i->second;
    }

private:
    // Its address stands in for a spec, so each descriptor, even a copy, has a distinct one. The
    // pointer may be compared but never dereferenced.
    char m_spec_identity = 0;
};

// A link list in one cell of `origin` whose links lead to `target`. The test sets `size` itself,
// as no links are stored.
class FakeLinkList : public _impl::TransactLogLinkList {
public:
    const FakeTable* origin;
    size_t col;
    size_t row;
    const FakeTable* target;
    size_t size = 0;

    FakeLinkList(const FakeTable& origin_table, size_t origin_col, size_t origin_row, const FakeTable& target_table)
        : origin(&origin_table)
        , col(origin_col)
        , row(origin_row)
        , target(&target_table)
    {
    }

    size_t log_size() const override
    {
        return size;
    }
    const _impl::TransactLogTable& log_origin_table() const noexcept override
    {
        return *origin;
    }
    size_t log_origin_column() const noexcept override
    {
        return col;
    }
    size_t log_origin_row() const noexcept override
    {
        return row;
    }
    const _impl::TransactLogTable& log_target_table() const noexcept override
    {
        return *target;
    }
};

class FakeRowColumn : public _impl::TransactLogRowColumn {
public:
    std::vector<size_t> values;

    size_t log_size() const override
    {
        return values.size();
    }
    size_t log_get(size_t ndx) const override
    {
        return values.at(ndx);
    }
};

/// "05 00 09" -> the three bytes.
inline std::string hex(const char* text)
{
    std::string out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // Takes two digits at a time, so each byte needs both, as in "05". Spaces between bytes
        // are optional.
        out += char(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

inline std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not give a negative index: 0xE9 splits into 14 and
    // 9, printed as "E9".
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace test
} // namespace ombix

#endif
