/*
 * Stores values of differing types in one column, using a type and a data cell for each row. Small
 * values sit in the data cell as tagged integers, a subtable as its ref, and strings, binaries and
 * timestamps as a tagged index into a payload column made on first use. The top array holds types,
 * data, binary payloads and timestamps in slots 0 to 3. A setter normally calls release_value,
 * which frees what the old value owned and writes the new type, and then fills the cell. Payload
 * indexes travel with their cells, so moving rows leaves the payload columns alone.
 */
#include "core/table/column_mixed.hpp"

#include "core/alloc/tagged_integer.hpp"
#include "core/array/array_writer.hpp"
#include "core/exceptions.hpp"
#include "core/util/assert.hpp"
#include "core/util/terminate.hpp"

#include <cstring>
#include <stdexcept>

namespace ombix {

namespace {

// A cell has room for 63 bits of value, so the top bit of an integer or double is kept in the
// stored type instead.
constexpr uint64_t sign_bit = uint64_t(1) << 63;
// The binary payloads are read with their nulls: a null binary value stays null
// (strings are never null; the column refuses them itself).
constexpr bool payloads_keep_null = true;

} // namespace

// A new row reads as the integer 0: type int_pos with a tagged zero. The payload slots are absent
// until a setter needs them.
NodeRef MixedColumn::create(Allocator& alloc, size_t size)
{
    Array top(alloc);
    top.create(Array::NodeType::has_refs);
    try {
        const NodeRef types = IntegerColumn::create(alloc, size, int64_t(MixedStoredType::int_pos));
        top.insert(top.size(), int64_t(types));
        const NodeRef data = IntegerColumn::create(alloc, size, tagged(0), Array::NodeType::has_refs);
        top.insert(top.size(), int64_t(data));
    }
    catch (...) {
        // Frees the top together with the columns already put into it.
        top.destroy_tree();
        throw;
    }
    return top.get_ref();
}

MixedColumn::MixedColumn(Allocator& alloc, NodeRef ref, Table* table, size_t column_ndx)
    : ColumnBaseSimple(std::make_unique<Array>(alloc))
{
    m_column_ndx = column_ndx;
    m_array->init_from_ref(ref);
    // The first two slots are required; the payload slots are optional and handled by
    // attach_payload_columns.
    if (m_array->size() < 2)
        alloc.report_damage("Mixed column without its types or data");
    m_types = std::make_unique<IntegerColumn>(alloc, NodeRef(m_array->get(0)));
    m_types->set_parent(m_array.get(), 0);
    m_data = std::make_unique<RefsColumn>(alloc, NodeRef(m_array->get(1)), table, column_ndx);
    m_data->set_parent(m_array.get(), 1);
    attach_payload_columns();
}

MixedColumn::~MixedColumn() = default;

void MixedColumn::attach_payload_columns()
{
    Allocator& alloc = get_alloc();
    // Every row has a type and a data cell; the payloads a data cell names are
    // checked as they are read.
    if (m_types->size() != m_data->size())
        alloc.report_damage("Mixed column whose types and data disagree");
    // The accessors go first because a refreshed top may have fewer slots than before, and one for
    // a vanished slot must not stay.
    m_binary.reset();
    m_timestamps.reset();
    // Three slots mean binary payloads only, four mean timestamps as well. Timestamps never come
    // without the binary column, as ensure_timestamp_column creates that first.
    if (m_array->size() > 2) {
        m_binary = std::make_unique<BinaryColumn>(alloc, NodeRef(m_array->get(2)), payloads_keep_null);
        m_binary->set_parent(m_array.get(), 2);
    }
    if (m_array->size() > 3) {
        m_timestamps = std::make_unique<TimestampColumn>(true, alloc, NodeRef(m_array->get(3)));
        m_timestamps->set_parent(m_array.get(), 3);
    }
}

// ---- reading

DataType MixedColumn::get_type(size_t row) const
{
    // The two negative forms exist only in storage. The other stored types are returned by their
    // number, so those numbers must match DataType.
    switch (get_stored_type(row)) {
        case MixedStoredType::int_neg:
            return type_Int;
        case MixedStoredType::double_neg:
            return type_Double;
        default:
            return DataType(m_types->get(row));
    }
}

int64_t MixedColumn::get_int(size_t row) const
{
    // For -5 the cell holds the lower 63 bits, 0x7FFFFFFFFFFFFFFB, and int_neg puts the top bit
    // back, giving 0xFFFFFFFFFFFFFFFB. The unsigned shift keeps a copy of the tagged cell's own
    // top bit from coming in.
    const uint64_t payload = uint64_t(get_data(row)) >> 1;
    return int64_t(get_stored_type(row) == MixedStoredType::int_neg ? payload | sign_bit : payload);
}

float MixedColumn::get_float(size_t row) const
{
    // All 32 bits of a float fit in the cell, sign included, so one stored type is enough.
    const uint32_t bits = uint32_t(uint64_t(get_data(row)) >> 1);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double MixedColumn::get_double(size_t row) const
{
    uint64_t bits = uint64_t(get_data(row)) >> 1;
    // The sign is a bit, not a comparison, so -0.0 survives: it is stored as zero bits with
    // double_neg.
    if (get_stored_type(row) == MixedStoredType::double_neg)
        bits |= sign_bit;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The index comes from stored data, so it is checked here before it reaches a payload column. A
// null `payloads` means that column was never made.
size_t MixedColumn::checked_payload_ndx(size_t row, const ColumnBase* payloads) const
{
    const size_t ndx = payload_ndx(row);
    if (!payloads || ndx >= payloads->size())
        get_alloc().report_damage("Mixed value without its payload");
    return ndx;
}

StringData MixedColumn::get_string(size_t row) const
{
    // Strings are stored with a terminating zero, which is not part of the value.
    const size_t ndx = checked_payload_ndx(row, m_binary.get());
    const BinaryData payload = m_binary->get(ndx);
    // "hey" is stored as 4 bytes and an empty string as 1. A size of 0 has no zero to strip, and
    // subtracting 1 from it would wrap around.
    if (payload.size() == 0)
        get_alloc().report_damage("Mixed string without its terminating zero");
    return StringData(payload.data(), payload.size() - 1);
}

// The payload column may be missing altogether: checked before it is called.
BinaryData MixedColumn::get_binary(size_t row) const
{
    const size_t ndx = checked_payload_ndx(row, m_binary.get());
    return m_binary->get(ndx);
}

Timestamp MixedColumn::get_timestamp(size_t row) const
{
    const size_t ndx = checked_payload_ndx(row, m_timestamps.get());
    return m_timestamps->get(ndx);
}

Mixed MixedColumn::get(size_t row) const
{
    switch (get_type(row)) {
        case type_Int:
            return Mixed(get_int(row));
        case type_Bool:
            return Mixed(get_bool(row));
        case type_String:
            return Mixed(get_string(row));
        case type_Binary:
            return Mixed(get_binary(row));
        case type_Table:
            // Only the kind is reported; the table itself is not part of the returned value.
            return Mixed(Mixed::SubtableTag());
        case type_OldDateTime:
            return Mixed(Mixed::OldDateTimeTag(), get_olddatetime(row));
        case type_Timestamp:
            return Mixed(get_timestamp(row));
        case type_Float:
            return Mixed(get_float(row));
        case type_Double:
            return Mixed(get_double(row));
        default:
            // A type that no case names reads as the integer 0.
            return Mixed(int64_t(0));
    }
}

// ---- writing

void MixedColumn::set_type(size_t row, MixedStoredType type)
{
    // An unchanged type is not written again, which spares a write to the tree.
    if (get_stored_type(row) != type)
        m_types->set(row, int64_t(type));
}

// Leaves the row with `new_type` and a cell of 0, so a caller that keeps the row must write the
// cell next. The old type is returned.
MixedStoredType MixedColumn::release_value(size_t row, MixedStoredType new_type)
{
    const MixedStoredType old_type = get_stored_type(row);
    switch (old_type) {
        case MixedStoredType::string:
        case MixedStoredType::binary: {
            const size_t ndx = checked_payload_ndx(row, m_binary.get());
            // Other cells refer to payloads by position, so only the last slot can be removed; one
            // further down is emptied in place. Releasing slot 1 of 3 blanks it, and releasing
            // slot 2 afterwards shrinks the column to 2 slots.
            if (ndx + 1 == m_binary->size())
                m_binary->erase(ndx, true);
            else
                m_binary->set(ndx, BinaryData());
            break;
        }
        case MixedStoredType::table:
            // The accessor goes before its nodes do.
            m_data->discard_subtable_accessor(row);
            Array::destroy_deep(get_subtable_ref(row), get_alloc()); // a single node when it has no refs
            break;
        case MixedStoredType::timestamp: {
            const size_t ndx = checked_payload_ndx(row, m_timestamps.get());
            if (ndx + 1 == m_timestamps->size())
                m_timestamps->erase(ndx, true);
            else
                m_timestamps->set(ndx, Timestamp());
            break;
        }
        default:
            break;
    }
    if (new_type != old_type)
        m_types->set(row, int64_t(new_type));
    // The subtable's nodes may just have been freed, and this column follows refs, so the old ref
    // must not stay in the cell.
    m_data->set(row, 0);
    return old_type;
}

void MixedColumn::ensure_binary_column()
{
    if (m_binary)
        return;
    Allocator& alloc = get_alloc();
    const NodeRef ref = BinaryColumn::create(alloc, 0, false);
    try {
        // The top has exactly two slots here, so the new column lands in slot 2. Until the
        // insertion succeeds nothing owns its nodes, and the handler frees them.
        m_array->insert(m_array->size(), int64_t(ref));
    }
    catch (...) {
        Array::destroy_deep(ref, alloc);
        throw;
    }
    m_binary = std::make_unique<BinaryColumn>(alloc, ref, payloads_keep_null);
    m_binary->set_parent(m_array.get(), 2);
}

void MixedColumn::ensure_timestamp_column()
{
    if (m_timestamps)
        return;
    // This holds even when the column has no string or binary value: the slot numbers are fixed,
    // so slot 2 cannot be left out.
    ensure_binary_column(); // slot 3 comes after slot 2
    Allocator& alloc = get_alloc();
    const NodeRef ref = TimestampColumn::create(alloc, 0, true);
    try {
        m_array->insert(m_array->size(), int64_t(ref));
    }
    catch (...) {
        Array::destroy_deep(ref, alloc);
        throw;
    }
    m_timestamps = std::make_unique<TimestampColumn>(true, alloc, ref);
    m_timestamps->set_parent(m_array.get(), 3);
}

// For values that fit in the cell. The old value's payload or subtable is released first, because
// the cell is the only way to find it.
void MixedColumn::set_plain(size_t row, MixedStoredType type, int64_t payload)
{
    release_value(row, type);
    m_data->set(row, payload);
}

void MixedColumn::set_int(size_t row, int64_t value)
{
    const uint64_t bits = uint64_t(value);
    // The sign picks the stored type and the other 63 bits go into the cell, so the whole int64_t
    // range fits.
    set_plain(row, bits & sign_bit ? MixedStoredType::int_neg : MixedStoredType::int_pos, tagged(bits & ~sign_bit));
}

void MixedColumn::set_bool(size_t row, bool value)
{
    set_plain(row, MixedStoredType::boolean, tagged(value ? 1 : 0));
}

void MixedColumn::check_olddatetime(int64_t value)
{
    // The cell keeps 63 bits and reads back with an arithmetic shift.
    constexpr int64_t limit = int64_t(1) << 62;
    // The lowest value allowed is -2^62 and the highest 2^62 - 1. A value of 2^62 would set the
    // top one of the 63 bits and read back as -2^62.
    if (value < -limit || value >= limit)
        throw std::out_of_range("Old date-time out of range for a mixed value");
}

void MixedColumn::set_olddatetime(size_t row, int64_t value)
{
    // Checked before anything is released, so a refused value leaves the old one in place.
    check_olddatetime(value);
    set_plain(row, MixedStoredType::old_date_time, tagged(uint64_t(value)));
}

void MixedColumn::set_float(size_t row, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    set_plain(row, MixedStoredType::float_, tagged(bits));
}

void MixedColumn::set_double(size_t row, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Testing the bit instead of `value < 0` also gets -0.0 and NaNs with a sign right.
    set_plain(row, bits & sign_bit ? MixedStoredType::double_neg : MixedStoredType::double_pos,
              tagged(bits & ~sign_bit));
}

void MixedColumn::set_string(size_t row, StringData value)
{
    // The payload column is not nullable; a null string would come back as an
    // empty payload with no terminating zero to strip.
    if (value.is_null())
        throw LogicError(LogicError::column_not_nullable);
    ensure_binary_column();
    const MixedStoredType old_type = get_stored_type(row);
    // Strings and binaries share one payload column, so the slot is overwritten and the cell stays
    // as it is; only the type may change.
    if (old_type == MixedStoredType::string || old_type == MixedStoredType::binary) {
        m_binary->set_string(checked_payload_ndx(row, m_binary.get()), value);
        set_type(row, MixedStoredType::string);
        return;
    }
    release_value(row, MixedStoredType::string);
    // The old value was neither string nor binary, so releasing it left this column alone. The new
    // payload goes to the end, and the size before the insertion is its index: with 3 payloads it
    // gets index 3.
    const size_t ndx = m_binary->size();
    // The `true` asks for the terminating zero that get_string strips again.
    m_binary->do_insert(npos, BinaryData(value.data(), value.size()), true, 1);
    set_payload_ndx(row, ndx);
}

void MixedColumn::set_binary(size_t row, BinaryData value)
{
    ensure_binary_column();
    const MixedStoredType old_type = get_stored_type(row);
    if (old_type == MixedStoredType::string || old_type == MixedStoredType::binary) {
        m_binary->set(checked_payload_ndx(row, m_binary.get()), value);
        set_type(row, MixedStoredType::binary);
        return;
    }
    release_value(row, MixedStoredType::binary);
    const size_t ndx = m_binary->size();
    // No terminating zero here: get_binary returns the payload at its full size.
    m_binary->do_insert(npos, value, false, 1);
    set_payload_ndx(row, ndx);
}

void MixedColumn::set_timestamp(size_t row, Timestamp value)
{
    ensure_timestamp_column();
    if (get_stored_type(row) == MixedStoredType::timestamp) {
        m_timestamps->set(checked_payload_ndx(row, m_timestamps.get()), value);
        return;
    }
    release_value(row, MixedStoredType::timestamp);
    const size_t ndx = m_timestamps->size();
    // Appends an empty slot, which the next line fills.
    m_timestamps->insert_rows(ndx, 1, ndx, true);
    m_timestamps->set(ndx, value);
    set_payload_ndx(row, ndx);
}

// The column takes over the nodes at `top_ref`: release_value destroys them when the value is
// replaced or its row erased. The ref goes into the cell untagged, unlike the other values.
void MixedColumn::set_subtable(size_t row, NodeRef top_ref)
{
    OMBIX_ASSERT(top_ref != 0);
    release_value(row, MixedStoredType::table);
    m_data->set(row, int64_t(top_ref));
}

void MixedColumn::set(size_t row, const Mixed& value)
{
    switch (value.get_type()) {
        case type_Int:
            return set_int(row, value.get_int());
        case type_Bool:
            return set_bool(row, value.get_bool());
        case type_String:
            return set_string(row, value.get_string());
        case type_Binary:
            return set_binary(row, value.get_binary());
        case type_OldDateTime:
            return set_olddatetime(row, value.get_olddatetime());
        case type_Timestamp:
            return set_timestamp(row, value.get_timestamp());
        case type_Float:
            return set_float(row, value.get_float());
        case type_Double:
            return set_double(row, value.get_double());
        default:
            // A subtable value ends up here too, as Mixed carries only its tag; subtables are
            // stored through set_subtable.
            OMBIX_UNREACHABLE();
    }
}

// ---- rows

void MixedColumn::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    // Appending is asked for with npos. No existing row moves then, so the subtable accessors need
    // no adjusting below.
    const size_t r = row == prior_num_rows ? npos : row;
    m_types->insert(r, int64_t(MixedStoredType::int_pos), count);
    m_data->insert(r, tagged(0), count);
    if (r != npos)
        m_data->adjust_accessors_insert_rows(row, count);
}

void MixedColumn::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    const bool is_last = row + count == prior_num_rows;
    // Last row first, so the rows still to be handled keep their numbers. Payloads added in row
    // order then also leave from the end, where release_value can shrink the column.
    for (size_t i = row + count; i-- > row;) {
        release_value(i, MixedStoredType::int_pos);
        // When the range reaches the end, each step removes the current last row, so the size
        // passed is i + 1: erasing rows 4 and 5 of 6 passes 6, then 5.
        m_types->erase_rows(i, 1, is_last ? i + 1 : prior_num_rows, false);
    }
    // The data cells go in one call after the loop, because release_value needed them at their old
    // positions.
    m_data->erase_rows(row, count, prior_num_rows, false);
}

void MixedColumn::move_last_row_over(size_t row, size_t prior_num_rows, bool)
{
    // Must come before the move, which overwrites the only reference to this row's payload or
    // subtable. The last row's payload stays put, since its index moves with the cell.
    release_value(row, MixedStoredType::int_pos);
    m_types->move_last_row_over(row, prior_num_rows, false);
    m_data->move_last_row_over(row, prior_num_rows, false);
}

void MixedColumn::clear(size_t num_rows, bool)
{
    // Subtable accessors are dropped while their nodes still exist; clearing the data column takes
    // those away.
    m_data->discard_child_accessors();
    m_types->clear(num_rows, false);
    m_data->clear(num_rows, false);
    // The payload columns are emptied as a whole instead of row by row, and they keep their slots
    // in the top.
    if (m_binary)
        m_binary->clear();
    if (m_timestamps)
        m_timestamps->clear(m_timestamps->size(), false);
}

void MixedColumn::swap_rows(size_t row_1, size_t row_2)
{
    // Exchanging type and data cells is enough, since any payload index is in the data cell.
    m_types->swap_rows(row_1, row_2);
    m_data->swap_rows(row_1, row_2);
}

StringData MixedColumn::get_index_data(size_t, IndexDataBuffer&) const
{
    // This column supplies no index data, so a call ends the program.
    util::terminate("Unreachable code", __FILE__, __LINE__);
}

NodeRef MixedColumn::write(size_t slice_offset, size_t slice_size, size_t table_size,
                           _impl::ArrayWriterBase& out) const
{
    // A temporary top in ordinary memory, filled with the refs the parts received in the output
    // and then written last.
    Array top(Allocator::default_instance());
    top.create(Array::NodeType::has_refs);
    try {
        top.insert(top.size(), int64_t(m_types->write(slice_offset, slice_size, table_size, out)));
        top.insert(top.size(), int64_t(m_data->write(slice_offset, slice_size, table_size, out)));
        // The cells of the slice keep their positions in the payload columns,
        // so those are written whole.
        for (const ColumnBaseSimple* payload : {static_cast<const ColumnBaseSimple*>(m_binary.get()),
                                                static_cast<const ColumnBaseSimple*>(m_timestamps.get())}) {
            // Without binary payloads there are no timestamps either, so stopping at the first gap
            // keeps the slots in order.
            if (!payload)
                break;
            const Array& root = *payload->get_root_array();
            top.insert(top.size(), int64_t(root.has_refs() ? root.write_deep(out, false) : root.write_shallow(out)));
        }
        const NodeRef ref = top.write_shallow(out);
        // Only the top itself is ours: its elements are refs of the output.
        top.get_alloc().free(top.get_ref(), top.get_header());
        return ref;
    }
    catch (...) {
        top.get_alloc().free(top.get_ref(), top.get_header());
        throw;
    }
}

void MixedColumn::update_from_parent(uint64_t old_baseline)
{
    // The children's refs are stored in the top, so if the top has not changed there is nothing to
    // update below it.
    if (!m_array->refresh_from_parent(old_baseline))
        return;
    m_types->update_from_parent(old_baseline);
    m_data->update_from_parent(old_baseline);
    if (m_binary)
        m_binary->update_from_parent(old_baseline);
    if (m_timestamps)
        m_timestamps->update_from_parent(old_baseline);
}

void MixedColumn::refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec)
{
    m_column_ndx = column_ndx;
    // The top is read again first, because the columns below take their refs from it.
    m_array->init_from_ref(m_array->get_parent()->get_child_ref(m_array->get_ndx_in_parent()));
    m_types->refresh_accessor_tree(0, spec);
    m_data->refresh_accessor_tree(column_ndx, spec);
    // Unlike these, the data column's accessor is refreshed and not replaced, because it holds the
    // subtable accessors.
    attach_payload_columns(); // new accessors read their nodes afresh
}

} // namespace ombix
