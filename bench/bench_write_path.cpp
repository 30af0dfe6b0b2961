// The write path against SQLite and LMDB on the same rows in one run, each
// measurement in its own child process (so that its peak RSS is its own):
// - bulk insert of 1,000,000 rows of (int, int, string, double) one by one in
//   one transaction, durable and with syncs off (SQLite synchronous=OFF, LMDB
//   MDB_NOSYNC, ours disable_sync_to_disk); the commit's share is shown apart;
// - one-row commits (one row inserted per write transaction), durable and not,
//   the engines taking turns commit by commit (see commits_in_turns);
// - sorting 100,000 rows by the string column (LMDB has no sort);
// - a read transaction that reads one row (the table let go before it ends,
//   and held past its end).
// SQLite runs in WAL mode with synchronous=FULL and prepared statements, LMDB
// with its defaults (two syncs per commit). Rows come from a hash of their
// index, so no engine's child holds a copy of the data set. The table prints
// each engine's figure and our ratio to each; ratios are what to compare on a
// busy machine. Set OMBIX_BENCH_ROWS for another bulk size.
#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/util/disable_sync_to_disk.hpp"

#include <lmdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ombix;

namespace {

size_t bulk_rows = 1000000;
constexpr size_t sort_rows = 100000;
constexpr int durable_commits = 300;
constexpr int plain_commits = 2000;
constexpr int read_transactions = 100000;
enum { col_a, col_b, col_s, col_d };

uint64_t mix(uint64_t x) noexcept
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

/// Row i: (a, b, s, d); s is 8 to 15 lower-case letters.
struct Row {
    int64_t a, b;
    double d;
    char s[16];
    size_t len;

    explicit Row(size_t i) noexcept
    {
        uint64_t h = mix(i);
        a = int64_t(h % 1000000);
        b = int64_t(i);
        d = double(h % 100000) / 100;
        len = 8 + (h >> 60) % 8;
        uint64_t letters = mix(h);
        for (size_t k = 0; k < len; ++k, letters /= 26)
            s[k] = char('a' + letters % 26);
    }
    std::string_view str() const noexcept { return {s, len}; }
};

double now() noexcept
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figures {
    double seconds = 0;        // the measured work
    double commit_seconds = 0; // its commit's share, where there is one
    double file_mb = 0;
    double peak_mb = 0;
};

struct Child {
    pid_t pid;
    int figures_fd;
};

/// Starts `body` in a child; its figures come back over a pipe.
Child start_child(const std::function<Figures()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Figures f;
        int rc = 0;
        try {
            f = body();
        }
        catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            rc = 1;
        }
        if (::write(fds[1], &f, sizeof f) != ssize_t(sizeof f))
            rc = 1;
        ::_exit(rc);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

/// The child's figures, with its peak RSS.
Figures finish_child(const Child& child)
{
    Figures f;
    const bool got = ::read(child.figures_fd, &f, sizeof f) == ssize_t(sizeof f);
    ::close(child.figures_fd);
    int status = 0;
    struct rusage usage {};
    ::wait4(child.pid, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a measurement failed");
    f.peak_mb = double(usage.ru_maxrss) / 1024;
    return f;
}

Figures in_child(const std::function<Figures()>& body)
{
    return finish_child(start_child(body));
}

/// A child's place in a ring of children that take turns: each waits for the
/// token, does one step, and hands the token on.
struct Turns {
    int in = -1, out = -1, ready = -1;
    /// How many times the token is still to be handed on: the last child's
    /// last token would go to a child that is done (and may be gone).
    mutable int passes = 0;

    /// Set up: the first turn may come.
    void set_up() const
    {
        const char c = 0;
        if (::write(ready, &c, 1) != 1)
            throw std::runtime_error("write");
        ::close(ready);
    }
    void wait() const
    {
        char c;
        if (::read(in, &c, 1) != 1)
            throw std::runtime_error("read");
    }
    void pass() const
    {
        if (passes-- == 0)
            return;
        const char c = 0;
        if (::write(out, &c, 1) != 1)
            throw std::runtime_error("write");
    }
};

double file_mb(const std::string& path)
{
    return double(util::File(path).get_size()) / (1024 * 1024);
}

// Ours

void ombix_create(SharedGroup& sg)
{
    Group& g = sg.begin_write();
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b");
    t->add_column(type_String, "s");
    t->add_column(type_Double, "d");
    sg.commit();
}

void ombix_set_row(Table& t, size_t row, size_t i)
{
    const Row r(i);
    t.set_int(col_a, row, r.a);
    t.set_int(col_b, row, r.b);
    t.set_string(col_s, row, StringData(r.s, r.len));
    t.set_double(col_d, row, r.d);
}

Figures ombix_bulk(bool durable)
{
    if (!durable)
        disable_sync_to_disk();
    bench::TempDir dir;
    const std::string path = dir.path() + "/db.ombix";
    SharedGroup sg(path);
    ombix_create(sg);
    const double start = now();
    Group& g = sg.begin_write();
    TableRef t = g.get_table_by_name("t");
    // Row by row, as the peers insert theirs.
    for (size_t i = 0; i < bulk_rows; ++i) {
        t->insert_empty_row(i);
        ombix_set_row(*t, i, i);
    }
    const double commit_start = now();
    sg.commit();
    const double end = now();
    return {end - start, end - commit_start, file_mb(path)};
}

/// A session over a table of `n` rows; `body` then runs on it.
template <class Body>
Figures with_ombix_table(size_t n, bool durable, Body&& body)
{
    if (!durable)
        disable_sync_to_disk();
    bench::TempDir dir;
    SharedGroup sg(dir.path() + "/db.ombix");
    ombix_create(sg);
    Group& g = sg.begin_write();
    TableRef t = g.get_table_by_name("t");
    t->insert_empty_row(0, n);
    for (size_t i = 0; i < n; ++i)
        ombix_set_row(*t, i, i);
    sg.commit();
    return body(sg);
}

Figures ombix_commits(bool durable, int commits, const Turns& turns)
{
    return with_ombix_table(1000, durable, [&](SharedGroup& sg) {
        turns.set_up();
        double seconds = 0;
        for (int k = 0; k < commits; ++k) {
            turns.wait();
            const double start = now();
            Group& g = sg.begin_write();
            TableRef t = g.get_table_by_name("t");
            const size_t row = t->size();
            t->insert_empty_row(row);
            ombix_set_row(*t, row, row);
            sg.commit();
            seconds += now() - start;
            turns.pass();
        }
        return Figures{seconds / commits};
    });
}

Figures ombix_sort()
{
    return with_ombix_table(sort_rows, true, [](SharedGroup& sg) {
        Group& g = sg.begin_write();
        TableRef t = g.get_table_by_name("t");
        TableView view(Query(*t), 0, Table::npos, Table::npos);
        DescriptorOrdering by_string;
        by_string.append_sort(SortDescriptor(*t, {{col_s}}));
        constexpr int runs = 5;
        const double start = now();
        for (int k = 0; k < runs; ++k)
            view.apply_descriptor_ordering(by_string);
        const double seconds = (now() - start) / runs;
        sg.rollback();
        return Figures{seconds};
    });
}

/// The table is let go before the transaction ends, and the next one takes
/// up its accessor; with `hold` it is still held then, so it is detached and
/// the next transaction makes a new one.
Figures ombix_read(bool hold)
{
    return with_ombix_table(1000, true, [hold](SharedGroup& sg) {
        int64_t sum = 0;
        ConstTableRef held;
        const double start = now();
        for (int k = 0; k < read_transactions; ++k) {
            const Group& g = sg.begin_read();
            {
                ConstTableRef t = g.get_table_by_name("t");
                sum += t->get_int(col_a, size_t(k) % 1000);
                if (hold)
                    held = std::move(t);
            }
            sg.end_read();
        }
        const double seconds = (now() - start) / read_transactions;
        if (sum == 42)
            std::puts("");
        return Figures{seconds};
    });
}

// SQLite

const char* const sqlite_insert = "INSERT INTO t VALUES (?, ?, ?, ?)";

void sqlite_bind(bench::Statement& ins, size_t i)
{
    const Row r(i);
    ins.bind(1, r.a).bind(2, r.b).bind(3, r.str()).bind(4, r.d);
}

template <class Body>
Figures with_sqlite_table(size_t n, bool durable, Body&& body)
{
    bench::TempDir dir;
    bench::SqliteDb db(dir.path() + "/db.sqlite");
    if (!durable)
        db.exec("PRAGMA synchronous=OFF");
    db.exec("CREATE TABLE t (a INTEGER, b INTEGER, s TEXT, d REAL)");
    if (n != 0)
        db.insert_rows(sqlite_insert, n, sqlite_bind);
    return body(db, dir.path() + "/db.sqlite");
}

Figures sqlite_bulk(bool durable)
{
    return with_sqlite_table(0, durable, [](bench::SqliteDb& db, const std::string& path) {
        const double start = now();
        const double commit = db.insert_rows(sqlite_insert, bulk_rows, sqlite_bind);
        const double seconds = now() - start;
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return Figures{seconds, commit, file_mb(path)};
    });
}

Figures sqlite_commits(bool durable, int commits, const Turns& turns)
{
    return with_sqlite_table(1000, durable, [&](bench::SqliteDb& db, const std::string&) {
        bench::Statement ins = db.prepare(sqlite_insert);
        turns.set_up();
        double seconds = 0;
        for (int k = 0; k < commits; ++k) {
            turns.wait();
            const double start = now();
            sqlite_bind(ins, 1000 + size_t(k));
            ins.run(); // one implicit transaction per statement
            seconds += now() - start;
            turns.pass();
        }
        return Figures{seconds / commits};
    });
}

Figures sqlite_sort()
{
    return with_sqlite_table(sort_rows, true, [](bench::SqliteDb& db, const std::string&) {
        db.exec("BEGIN");
        bench::Statement sorted = db.prepare("SELECT rowid FROM t ORDER BY s");
        constexpr int runs = 5;
        int64_t first = 0;
        const double start = now();
        for (int k = 0; k < runs; ++k) {
            while (sorted.step()) {
                if (first == 0)
                    first = sorted.column_int64(0);
            }
            sorted.reset();
        }
        const double seconds = (now() - start) / runs;
        db.exec("COMMIT");
        return Figures{seconds};
    });
}

Figures sqlite_read()
{
    return with_sqlite_table(1000, true, [](bench::SqliteDb& db, const std::string&) {
        bench::Statement begin = db.prepare("BEGIN");
        bench::Statement get = db.prepare("SELECT a FROM t WHERE rowid = ?");
        bench::Statement end = db.prepare("COMMIT");
        int64_t sum = 0;
        const double start = now();
        for (int k = 0; k < read_transactions; ++k) {
            begin.run();
            get.bind(1, int64_t(k % 1000 + 1));
            sum += get.scalar();
            end.run();
        }
        const double seconds = (now() - start) / read_transactions;
        if (sum == 42)
            std::puts("");
        return Figures{seconds};
    });
}

// LMDB: key = row index (native integer key), value = a, b, d, then s.

void check(int rc)
{
    if (rc != MDB_SUCCESS)
        throw std::runtime_error(mdb_strerror(rc));
}

struct Lmdb {
    bench::TempDir dir;
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;

    explicit Lmdb(bool durable)
    {
        check(mdb_env_create(&env));
        check(mdb_env_set_mapsize(env, size_t(4) << 30));
        check(mdb_env_open(env, dir.path().c_str(), durable ? 0 : MDB_NOSYNC, 0644));
        MDB_txn* txn;
        check(mdb_txn_begin(env, nullptr, 0, &txn));
        check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi));
        check(mdb_txn_commit(txn));
    }
    ~Lmdb() { mdb_env_close(env); }

    void put(MDB_txn* txn, size_t i, unsigned flags)
    {
        const Row r(i);
        char value[24 + 16];
        std::memcpy(value, &r.a, 8);
        std::memcpy(value + 8, &r.b, 8);
        std::memcpy(value + 16, &r.d, 8);
        std::memcpy(value + 24, r.s, r.len);
        MDB_val key{sizeof i, &i};
        MDB_val val{24 + r.len, value};
        check(mdb_put(txn, dbi, &key, &val, flags));
    }
    void fill(size_t n)
    {
        MDB_txn* txn;
        check(mdb_txn_begin(env, nullptr, 0, &txn));
        for (size_t i = 0; i < n; ++i)
            put(txn, i, MDB_APPEND);
        check(mdb_txn_commit(txn));
    }
};

Figures lmdb_bulk(bool durable)
{
    Lmdb db(durable);
    const double start = now();
    MDB_txn* txn;
    check(mdb_txn_begin(db.env, nullptr, 0, &txn));
    for (size_t i = 0; i < bulk_rows; ++i)
        db.put(txn, i, MDB_APPEND);
    const double commit_start = now();
    check(mdb_txn_commit(txn));
    const double end = now();
    return {end - start, end - commit_start, file_mb(db.dir.path() + "/data.mdb")};
}

Figures lmdb_commits(bool durable, int commits, const Turns& turns)
{
    Lmdb db(durable);
    db.fill(1000);
    turns.set_up();
    double seconds = 0;
    for (int k = 0; k < commits; ++k) {
        turns.wait();
        const double start = now();
        MDB_txn* txn;
        check(mdb_txn_begin(db.env, nullptr, 0, &txn));
        db.put(txn, 1000 + size_t(k), MDB_APPEND);
        check(mdb_txn_commit(txn));
        seconds += now() - start;
        turns.pass();
    }
    return Figures{seconds / commits};
}

Figures lmdb_read()
{
    Lmdb db(true);
    db.fill(1000);
    int64_t sum = 0;
    const double start = now();
    for (int k = 0; k < read_transactions; ++k) {
        MDB_txn* txn;
        check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn));
        size_t i = size_t(k) % 1000;
        MDB_val key{sizeof i, &i}, val;
        check(mdb_get(txn, db.dbi, &key, &val));
        int64_t a;
        std::memcpy(&a, val.mv_data, 8);
        sum += a;
        mdb_txn_abort(txn);
    }
    const double seconds = (now() - start) / read_transactions;
    if (sum == 42)
        std::puts("");
    return Figures{seconds};
}

/// The engines' one-row commits side by side, each engine in its own child,
/// taking turns commit by commit (SQLite, LMDB, ours, SQLite, ...). A sync's
/// cost swings widely with the load elsewhere on the machine, in bursts longer
/// than a commit: engines run one after the other meet different bursts,
/// engines taking turns meet the same ones.
struct CommitFigures {
    double sqlite, lmdb, ombix;
};

CommitFigures commits_in_turns(bool durable, int commits)
{
    using Loop = Figures (*)(bool, int, const Turns&);
    const Loop loops[] = {sqlite_commits, lmdb_commits, ombix_commits};
    constexpr int engines = 3;
    // Pipes: the token into each engine, then the one that tells that an
    // engine is set up. Each end is open only where it is used, so that a
    // failed child leaves the others and the parent with an end of file
    // rather than waiting for ever.
    int fds[engines + 1][2];
    for (auto& p : fds) {
        if (::pipe(p) != 0)
            throw std::runtime_error("pipe");
    }
    int(&ready)[2] = fds[engines];
    Child children[engines];
    for (int e = 0; e < engines; ++e) {
        const Turns turns{fds[e][0], fds[(e + 1) % engines][1], ready[1], e + 1 < engines ? commits : commits - 1};
        children[e] = start_child([&, e, turns] {
            for (auto& p : fds) {
                for (int fd : p) {
                    if (fd != turns.in && fd != turns.out && fd != turns.ready)
                        ::close(fd);
                }
            }
            return loops[e](durable, commits, turns);
        });
    }
    for (int e = 0; e < engines; ++e) {
        ::close(fds[e][0]);
        if (e != 0)
            ::close(fds[e][1]);
    }
    ::close(ready[1]);
    bool set_up = true;
    for (int e = 0; e < engines && set_up; ++e) {
        char c;
        set_up = ::read(ready[0], &c, 1) == 1;
    }
    ::close(ready[0]);
    // Without the token the children fail one after the other, and so does
    // collecting their figures.
    const char c = 0;
    if (set_up && ::write(fds[0][1], &c, 1) != 1)
        std::fprintf(stderr, "the first turn was not given\n");
    ::close(fds[0][1]);
    Figures f[engines];
    for (int e = 0; e < engines; ++e)
        f[e] = finish_child(children[e]);
    return {f[0].seconds, f[1].seconds, f[2].seconds};
}

// The table

void print_row(const char* what, double scale, const char* unit, double sqlite, double lmdb, double ombix)
{
    char l[32] = "-", vs_lmdb[32] = "-";
    if (lmdb > 0) {
        std::snprintf(l, sizeof l, "%.3f", lmdb * scale);
        std::snprintf(vs_lmdb, sizeof vs_lmdb, "%.2fx", ombix / lmdb);
    }
    std::printf("%-34s %-3s %12.3f %12s %12.3f %10.2fx %10s\n", what, unit, sqlite * scale, l, ombix * scale,
                ombix / sqlite, vs_lmdb);
    std::fflush(stdout);
}

} // unnamed namespace

int main()
{
    if (const char* rows = std::getenv("OMBIX_BENCH_ROWS"))
        bulk_rows = size_t(std::strtoull(rows, nullptr, 10));
    std::printf("%-34s %-3s %12s %12s %12s %11s %10s\n", "measurement", "", "SQLite", "LMDB", "Ombix", "vs SQLite",
                "vs LMDB");
    for (bool durable : {true, false}) {
        const Figures s = in_child([&] { return sqlite_bulk(durable); });
        const Figures l = in_child([&] { return lmdb_bulk(durable); });
        const Figures o = in_child([&] { return ombix_bulk(durable); });
        const std::string name = std::to_string(bulk_rows) + " rows, " + (durable ? "durable" : "no sync");
        print_row(("bulk insert " + name).c_str(), 1, "s", s.seconds, l.seconds, o.seconds);
        print_row("  its commit", 1, "s", s.commit_seconds, l.commit_seconds, o.commit_seconds);
        print_row("  peak RSS", 1, "MB", s.peak_mb, l.peak_mb, o.peak_mb);
        print_row("  file size", 1, "MB", s.file_mb, l.file_mb, o.file_mb);
    }
    for (bool durable : {true, false}) {
        const CommitFigures c = commits_in_turns(durable, durable ? durable_commits : plain_commits);
        print_row(durable ? "one-row commit, durable" : "one-row commit, no sync", 1e6, "us", c.sqlite, c.lmdb,
                  c.ombix);
    }
    {
        const Figures s = in_child(sqlite_sort);
        const Figures o = in_child(ombix_sort);
        print_row("sort 100k rows by string", 1e3, "ms", s.seconds, 0, o.seconds);
    }
    {
        const Figures s = in_child(sqlite_read);
        const Figures l = in_child(lmdb_read);
        const Figures o = in_child([] { return ombix_read(false); });
        const Figures h = in_child([] { return ombix_read(true); });
        print_row("read transaction, one row", 1e6, "us", s.seconds, l.seconds, o.seconds);
        print_row("  table held past end_read", 1e6, "us", s.seconds, l.seconds, h.seconds);
    }
    return 0;
}
