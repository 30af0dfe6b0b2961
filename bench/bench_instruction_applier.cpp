// A download of 1,000,000 instructions applied to a file, against the same
// writes made directly: 250,000 objects of one class with an integer key,
// each created and given an integer, a string and a double (one SelectTable,
// then four instructions an object). Every run starts from a new file with
// the class and ends with the commit; items/s counts instructions over the
// wall-clock time, commit included.
//
//   apply            the parsed changeset through the applier
//   parse_and_apply  the same from its bytes, parsed first
//   direct_keyed     the same writes through the key operations and setters
//                    (a local writer's path, identity look-up included)
//   direct_table     the same writes through the table alone, rows by index
//   sqlite           the same rows inserted into SQLite (WAL, synchronous=FULL,
//                    one prepared INSERT, one transaction)

#include "bench/sqlite_harness.hpp"
#include "core/group/group_shared.hpp"
#include "core/impl/input_stream.hpp"
#include "core/util/buffer.hpp"
#include "sync/changeset.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/instruction_applier.hpp"
#include "sync/object.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace ombix;
using namespace ombix::sync;

namespace {

constexpr int64_t num_objects = 250000;
constexpr size_t num_instructions = 1 + 4 * num_objects;

std::string text_of(int64_t k)
{
    return "item-" + std::to_string(k % 1000);
}

const Changeset& download()
{
    static const Changeset changeset = [] {
        Changeset c;
        const InternString n = c.intern_string("n"), s = c.intern_string("s"), d = c.intern_string("d");
        c.push_back(Instruction::SelectTable{c.intern_string("Item")});
        for (int64_t k = 0; k < num_objects; ++k) {
            const ObjectID id(0, uint64_t(k));
            const std::string text = text_of(k);
            const StringBufferRange range{uint32_t(c.string_buffer().size()), uint32_t(text.size())};
            c.string_buffer().append(text.data(), text.size());
            c.push_back(Instruction::CreateObject{Payload(k), id, true});
            c.push_back(Instruction::Set{Payload(k * 7), id, n});
            c.push_back(Instruction::Set{Payload(range), id, s});
            c.push_back(Instruction::Set{Payload(double(k) * 0.5), id, d});
        }
        return c;
    }();
    return changeset;
}

const std::string& download_bytes()
{
    static const std::string bytes = [] {
        util::StringBuffer out;
        encode_changeset(download(), out);
        return std::string(out.data(), out.size());
    }();
    return bytes;
}

class OneBlock : public _impl::NoCopyInputStream {
public:
    explicit OneBlock(const std::string& bytes)
        : m_bytes(bytes)
    {
    }
    bool next_block(const char*& begin, const char*& end) override
    {
        if (m_done)
            return false;
        begin = m_bytes.data();
        end = begin + m_bytes.size();
        m_done = true;
        return true;
    }

private:
    const std::string& m_bytes;
    bool m_done = false;
};

// A new file holding the empty class, in a directory of its own.
struct Target {
    bench::TempDir dir;
    std::unique_ptr<SharedGroup> sg;

    Target()
        : sg(std::make_unique<SharedGroup>(dir.path() + "/b.ombix"))
    {
        TableRef items = create_table_with_primary_key(sg->begin_write(), "class_Item", type_Int, "id");
        items->add_column(type_Int, "n");
        items->add_column(type_String, "s");
        items->add_column(type_Double, "d");
        sg->commit();
    }
};

template <class Write>
void run(benchmark::State& state, Write&& write)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto target = std::make_unique<Target>();
        state.ResumeTiming();
        Group& group = target->sg->begin_write();
        write(group);
        target->sg->commit();
        state.PauseTiming();
        target.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * num_instructions));
}

void apply(benchmark::State& state)
{
    const Changeset& changeset = download();
    run(state, [&](Group& group) {
        InstructionApplier(group).apply(changeset);
    });
}

void parse_and_apply(benchmark::State& state)
{
    const std::string& bytes = download_bytes();
    run(state, [&](Group& group) {
        Changeset changeset;
        OneBlock input(bytes);
        parse_changeset(input, changeset);
        InstructionApplier(group).apply(changeset);
    });
}

void direct_keyed(benchmark::State& state)
{
    run(state, [](Group& group) {
        TableRef items = group.get_table_by_name("class_Item");
        TableInfoCache cache(group);
        for (int64_t k = 0; k < num_objects; ++k) {
            const size_t row = create_object_with_primary_key(cache, *items, util::Optional<int64_t>(k));
            items->set_int(1, row, k * 7);
            items->set_string(2, row, text_of(k));
            items->set_double(3, row, double(k) * 0.5);
        }
    });
}

void direct_table(benchmark::State& state)
{
    run(state, [](Group& group) {
        TableRef items = group.get_table_by_name("class_Item");
        for (int64_t k = 0; k < num_objects; ++k) {
            const size_t row = items->add_row_with_key(0, k);
            items->set_int(1, row, k * 7);
            items->set_string(2, row, text_of(k));
            items->set_double(3, row, double(k) * 0.5);
        }
    });
}

void sqlite(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<bench::TempDir>();
        auto db = std::make_unique<bench::SqliteDb>(dir->path() + "/b.sqlite");
        db->exec("CREATE TABLE item(id INTEGER PRIMARY KEY, n INTEGER, s TEXT, d REAL)");
        state.ResumeTiming();
        std::string text;
        db->insert_rows("INSERT INTO item VALUES (?, ?, ?, ?)", size_t(num_objects),
                        [&](bench::Statement& insert, size_t i) {
                            const int64_t k = int64_t(i);
                            text = text_of(k);
                            insert.bind(1, k).bind(2, k * 7).bind(3, std::string_view(text)).bind(4, double(k) * 0.5);
                        });
        state.PauseTiming();
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * num_instructions));
}

} // namespace

BENCHMARK(apply)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(parse_and_apply)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(direct_keyed)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(direct_table)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(sqlite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
