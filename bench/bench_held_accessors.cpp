// Deleting 4,000 of 50,000 rows in one write while a program holds accessors:
// none, 10,000, 40,000 or 200,000 (several on a row past 50,000), as row
// accessors of a free-standing table and as objects of the object store (whose
// write also commits). The time should follow the rows deleted, not the
// accessors held: each held count within 2x of holding none.
//
// Then the cost of an object accessor against the plain read it serves: a pass
// over 100,000 rows reading one integer of each through the table
// (BM_plain_row_read), against one that makes an Object for each row and reads
// through its row (BM_object_per_row); compare the two in one run.
//
// Then what holding accessors costs the changes that move none: making and
// dropping one row accessor while none or 100,000 others are held
// (BM_make_and_drop_row), making 100,000 Objects that stay alive and dropping
// them (BM_hold_objects, per object), and a session following another
// session's commits of one appended row each while it holds none or 100,000
// accessors (BM_follow_appends, per commit followed): each held count within
// 3x of holding none. Run against another build in one run to compare.

#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/row.hpp"
#include "core/table/table.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t rows = 50000;
constexpr size_t deletions = 4000;

// Rows spread over the table, each taken at the table's size then.
size_t deleted_row(size_t k, size_t size)
{
    return (k * 7919) % size;
}

void BM_delete_holding_rows(benchmark::State& state)
{
    const size_t held = size_t(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        TableRef t = Table::create();
        t->add_column(type_Int, "id");
        t->insert_empty_row(0, rows);
        std::vector<RowAccessor> accessors;
        accessors.reserve(held);
        for (size_t i = 0; i < held; ++i)
            accessors.emplace_back(*t, i % rows);
        state.ResumeTiming();
        for (size_t k = 0; k < deletions; ++k)
            t->move_last_over(deleted_row(k, t->size()));
        state.PauseTiming();
        accessors.clear();
        t.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * deletions);
}

Ombix::Config config(const std::string& dir)
{
    Ombix::Config config;
    config.path = dir + "/recs.ombix";
    config.schema = Schema{ObjectSchema("Rec", {{"id", PropertyType::Int}})};
    config.schema_version = 0;
    return config;
}

void fill(const SharedOmbix& ombix, size_t count)
{
    ombix->begin_transaction();
    TableRef t = ObjectStore::table_for_object_type(ombix->read_group(), "Rec");
    t->insert_empty_row(0, count);
    for (size_t r = 0; r < count; ++r)
        t->set_int(0, r, int64_t(r));
    ombix->commit_transaction();
}

void BM_delete_holding_objects(benchmark::State& state)
{
    const size_t held = size_t(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<bench::TempDir>();
        SharedOmbix ombix = Ombix::get_shared_ombix(config(dir->path()));
        fill(ombix, rows);
        const ObjectSchema& schema = *ombix->schema().find("Rec");
        std::vector<Object> objects;
        {
            TableRef t = ObjectStore::table_for_object_type(ombix->read_group(), "Rec");
            objects.reserve(held);
            for (size_t i = 0; i < held; ++i)
                objects.emplace_back(ombix, schema, RowExpr(t.get(), i % rows));
        }
        state.ResumeTiming();
        ombix->begin_transaction();
        TableRef t = ObjectStore::table_for_object_type(ombix->read_group(), "Rec");
        for (size_t k = 0; k < deletions; ++k)
            t->move_last_over(deleted_row(k, t->size()));
        ombix->commit_transaction();
        state.PauseTiming();
        t.reset();
        objects.clear();
        ombix->close();
        ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * deletions);
}

constexpr size_t read_rows = 100000;

struct ReadFixture {
    bench::TempDir dir;
    SharedOmbix ombix = Ombix::get_shared_ombix(config(dir.path()));
    TableRef table;

    ReadFixture()
    {
        fill(ombix, read_rows);
        table = ObjectStore::table_for_object_type(ombix->read_group(), "Rec");
    }
    ~ReadFixture()
    {
        table.reset();
        ombix->close();
        _impl::OmbixCoordinator::clear_all_caches();
    }
};

void BM_plain_row_read(benchmark::State& state)
{
    ReadFixture f;
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t r = 0; r < read_rows; ++r)
            sum += f.table->get_int(0, r);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * read_rows);
}

void BM_object_per_row(benchmark::State& state)
{
    ReadFixture f;
    const ObjectSchema& schema = *f.ombix->schema().find("Rec");
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t r = 0; r < read_rows; ++r) {
            Object object(f.ombix, schema, RowExpr(f.table.get(), r));
            const RowAccessor& row = object.row();
            sum += row.get_table()->get_int(object.get_object_schema().persisted_properties[0].table_column,
                                            row.get_index());
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * read_rows);
}

constexpr size_t many_held = 100000;

void BM_make_and_drop_row(benchmark::State& state)
{
    const size_t held = size_t(state.range(0));
    TableRef t = Table::create();
    t->add_column(type_Int, "id");
    t->insert_empty_row(0, many_held);
    std::vector<RowAccessor> accessors;
    accessors.reserve(held);
    for (size_t i = 0; i < held; ++i)
        accessors.emplace_back(*t, i);
    size_t row = 0;
    for (auto _ : state) {
        RowAccessor made(*t, row);
        benchmark::DoNotOptimize(made.get_index());
        row = row + 1 == many_held ? 0 : row + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_hold_objects(benchmark::State& state)
{
    ReadFixture f;
    const ObjectSchema& schema = *f.ombix->schema().find("Rec");
    std::vector<Object> objects;
    objects.reserve(many_held);
    for (auto _ : state) {
        for (size_t r = 0; r < many_held; ++r)
            objects.emplace_back(f.ombix, schema, RowExpr(f.table.get(), r));
        objects.clear();
    }
    state.SetItemsProcessed(state.iterations() * many_held);
}

void BM_follow_appends(benchmark::State& state)
{
    const size_t held = size_t(state.range(0));
    bench::TempDir dir;
    const std::string path = dir.path() + "/follow.ombix";
    auto writer_history = make_in_ombix_history(path);
    SharedGroup writer(*writer_history);
    auto reader_history = make_in_ombix_history(path);
    SharedGroup reader(*reader_history);
    {
        TableRef t = writer.begin_write().add_table("t");
        t->add_column(type_Int, "id");
        t->insert_empty_row(0, many_held);
        writer.commit();
    }
    const Group& g = reader.begin_read();
    ConstTableRef t = g.get_table_by_name("t");
    std::vector<RowAccessor> accessors;
    accessors.reserve(held);
    for (size_t i = 0; i < held; ++i)
        accessors.emplace_back(const_cast<Table&>(*t), i);
    for (auto _ : state) {
        state.PauseTiming();
        {
            TableRef w = writer.begin_write().get_table_by_name("t");
            const size_t row = w->size();
            w->insert_empty_row(row);
            w->set_int(0, row, int64_t(row));
        }
        writer.commit();
        state.ResumeTiming();
        reader.advance_read();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_delete_holding_rows)->Arg(0)->Arg(10000)->Arg(40000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_delete_holding_objects)->Arg(0)->Arg(10000)->Arg(40000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_row_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_object_per_row)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_make_and_drop_row)->Arg(0)->Arg(many_held);
BENCHMARK(BM_hold_objects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_follow_appends)->Arg(0)->Arg(many_held)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
