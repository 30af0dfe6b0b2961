// The size of a file after large writes, beside SQLite's: 100,000 rows made in
// one write transaction and in 100 of 1,000, in a file with the in-file history
// and in a synchronised file (whose history keeps each commit's changeset and
// transaction log), then one large binary value written once and one replaced
// 60 times. A commit's record of its changes is as large as what it wrote; a
// node never crosses a section of the file's mapping, and sections grow with
// the position in the file, so a record kept as one node is placed far into
// the file. A large value is one node all the same.
//
//   bench_file_size_large_writes [rows]   (default 100000)

#include "bench/sqlite_harness.hpp"

#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

using namespace ombix;

namespace {

double mebibytes(const std::string& path)
{
    return double(std::filesystem::file_size(path)) / (1024 * 1024);
}

enum class Kind { in_file, synchronised };

std::unique_ptr<Replication> make_history(Kind kind, const std::string& path)
{
    if (kind == Kind::in_file)
        return make_in_ombix_history(path);
    return sync::create_client_history(path);
}

/// Adds `count` rows of an integer and a short string to "class_Item".
void add_rows(Kind kind, Group& g, size_t first, size_t count)
{
    TableRef item = g.get_table_by_name("class_Item");
    if (!item) {
        item = kind == Kind::synchronised ? sync::create_table(g, "class_Item") : g.add_table("class_Item");
        item->add_column(type_Int, "v");
        item->add_column(type_String, "s");
        item->add_column(type_Binary, "b", true);
    }
    const size_t v = item->get_column_index("v");
    const size_t s = item->get_column_index("s");
    sync::TableInfoCache cache(g);
    for (size_t i = first; i < first + count; ++i) {
        size_t row = item->size();
        if (kind == Kind::synchronised)
            row = sync::create_object(cache, *item);
        else
            item->insert_empty_row(row);
        item->set_int(v, row, int64_t(i));
        item->set_string(s, row, "item " + std::to_string(i));
    }
}

/// The file's size after `rows` rows made in writes of `per_write`.
double rows_in_writes(Kind kind, const std::string& path, size_t rows, size_t per_write)
{
    auto history = make_history(kind, path);
    SharedGroup sg(*history);
    for (size_t done = 0; done < rows; done += per_write) {
        add_rows(kind, sg.begin_write(), done, per_write);
        sg.commit();
    }
    return mebibytes(path);
}

/// The file's size after one row's binary value of `bytes` was set `times` times.
double large_value(const std::string& path, size_t bytes, size_t times)
{
    auto history = make_history(Kind::in_file, path);
    SharedGroup sg(*history);
    add_rows(Kind::in_file, sg.begin_write(), 0, 1);
    sg.commit();
    const std::string value(bytes, 'x');
    for (size_t i = 0; i < times; ++i) {
        Group& g = sg.begin_write();
        TableRef item = g.get_table_by_name("class_Item");
        item->set_binary(item->get_column_index("b"), 0, BinaryData(value.data(), value.size()));
        sg.commit();
    }
    return mebibytes(path);
}

double sqlite_rows_in_writes(const std::string& path, size_t rows, size_t per_write)
{
    {
        bench::SqliteDb db(path);
        db.exec("CREATE TABLE item (v INTEGER, s TEXT)");
        std::string s; // the statement borrows the bound text until it runs
        for (size_t done = 0; done < rows; done += per_write) {
            db.insert_rows("INSERT INTO item VALUES (?, ?)", per_write, [&](bench::Statement& insert, size_t i) {
                s = "item " + std::to_string(done + i);
                insert.bind(1, int64_t(done + i)).bind(2, std::string_view(s));
            });
        }
    }
    return mebibytes(path); // the last connection's close checkpoints the log into the file
}

double sqlite_large_value(const std::string& path, size_t bytes, size_t times)
{
    {
        bench::SqliteDb db(path);
        db.exec("CREATE TABLE item (b BLOB)");
        db.exec("INSERT INTO item VALUES (NULL)");
        const std::string value(bytes, 'x');
        bench::Statement update = db.prepare("UPDATE item SET b = ?");
        for (size_t i = 0; i < times; ++i) {
            update.bind(1, std::string_view(value));
            update.run();
        }
    }
    return mebibytes(path);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t rows = argc > 1 ? size_t(std::atol(argv[1])) : 100000;
    // Syncing changes the time a commit takes, not where its nodes go.
    disable_sync_to_disk();
    bench::TempDir dir;
    size_t n = 0;
    auto path = [&](const char* ext) { return dir.path() + "/f" + std::to_string(++n) + ext; };

    std::printf("%zu rows of an integer and a short string, file size in MiB\n", rows);
    std::printf("%-26s %12s %16s\n", "", "one write", "writes of 1,000");
    const struct {
        const char* name;
        Kind kind;
    } histories[] = {{"in-file history", Kind::in_file}, {"synchronised", Kind::synchronised}};
    for (const auto& h : histories) {
        const double one = rows_in_writes(h.kind, path(".ombix"), rows, rows);
        const double many = rows_in_writes(h.kind, path(".ombix"), rows, 1000);
        std::printf("%-26s %12.2f %16.2f\n", h.name, one, many);
    }
    std::printf("%-26s %12.2f %16.2f\n", "SQLite (WAL, after close)", sqlite_rows_in_writes(path(".db"), rows, rows),
                sqlite_rows_in_writes(path(".db"), rows, 1000));

    std::printf("\none binary value, file size in MiB\n");
    std::printf("%-26s %12s %12s %12s %16s\n", "", "1.0 MB", "4.8 MB", "9.5 MB", "4.8 MB 60 times");
    const size_t sizes[] = {1000000, 4800000, 9500000};
    std::printf("%-26s", "in-file history");
    for (size_t bytes : sizes)
        std::printf(" %12.2f", large_value(path(".ombix"), bytes, 1));
    std::printf(" %16.2f\n", large_value(path(".ombix"), 4800000, 60));
    std::printf("%-26s", "SQLite (WAL, after close)");
    for (size_t bytes : sizes)
        std::printf(" %12.2f", sqlite_large_value(path(".db"), bytes, 1));
    std::printf(" %16.2f\n", sqlite_large_value(path(".db"), 4800000, 60));
}
