#ifndef OMBIX_BENCH_SQLITE_HARNESS_HPP
#define OMBIX_BENCH_SQLITE_HARNESS_HPP

// The SQLite side of the comparisons: a connection (a file in WAL mode with
// synchronous=FULL, or memory), prepared statements that finalize themselves,
// bulk loading through one prepared INSERT in one transaction, and a temporary
// directory that either side of a comparison can keep its files in. Every
// SQLite error throws std::runtime_error with SQLite's message.

#include "core/util/file.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

namespace bench {

/// A new directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/ombix_bench_XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        m_path = tmpl;
    }
    ~TempDir() { ombix::util::remove_dir_recursive(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const noexcept { return m_path; }

private:
    std::string m_path;
};

/// A prepared statement; text bound to it is borrowed until the next reset.
class Statement {
public:
    Statement(sqlite3* db, const char* sql)
        : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(Statement&& other) noexcept
        : m_db(other.m_db)
        , m_stmt(other.m_stmt)
    {
        other.m_stmt = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int param, int64_t value)
    {
        sqlite3_bind_int64(m_stmt, param, value);
        return *this;
    }
    Statement& bind(int param, double value)
    {
        sqlite3_bind_double(m_stmt, param, value);
        return *this;
    }
    Statement& bind(int param, std::string_view text)
    {
        sqlite3_bind_text(m_stmt, param, text.data(), int(text.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& bind_null(int param)
    {
        sqlite3_bind_null(m_stmt, param);
        return *this;
    }
    /// True when a row is ready, false when the statement is done.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw std::runtime_error(sqlite3_errmsg(m_db));
    }
    void reset() noexcept { sqlite3_reset(m_stmt); }
    /// Steps to the end, then resets.
    void run()
    {
        while (step()) {
        }
        reset();
    }
    /// The first column of the first row (0 without a row), then resets: for count(*) and sums.
    int64_t scalar()
    {
        const int64_t v = step() ? column_int64(0) : 0;
        reset();
        return v;
    }
    int64_t column_int64(int col) const noexcept { return sqlite3_column_int64(m_stmt, col); }
    /// The text of a column, valid until the next step or reset.
    std::string_view column_text(int col) const noexcept
    {
        const auto text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return {text ? text : "", size_t(sqlite3_column_bytes(m_stmt, col))};
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

class SqliteDb {
public:
    /// Opens `path`, or a database in memory for ":memory:"; a file is put in
    /// WAL mode with synchronous=FULL.
    explicit SqliteDb(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
            const std::string msg = m_db ? sqlite3_errmsg(m_db) : "sqlite3_open failed";
            sqlite3_close(m_db);
            throw std::runtime_error(msg);
        }
        if (path != ":memory:") {
            exec("PRAGMA journal_mode=WAL");
            exec("PRAGMA synchronous=FULL");
        }
    }
    ~SqliteDb() { sqlite3_close(m_db); }
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void exec(const char* sql)
    {
        char* err = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string msg = err ? err : sqlite3_errmsg(m_db);
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }
    Statement prepare(const char* sql) { return Statement(m_db, sql); }

    /// Runs the INSERT `sql` once for each row in [0, rows), `bind(statement,
    /// row)` binding its values, in one transaction; answers the seconds the
    /// COMMIT took.
    template <class Bind>
    double insert_rows(const char* sql, size_t rows, Bind&& bind)
    {
        exec("BEGIN");
        {
            Statement insert = prepare(sql);
            for (size_t i = 0; i < rows; ++i) {
                bind(insert, i);
                insert.run();
            }
        }
        const auto start = std::chrono::steady_clock::now();
        exec("COMMIT");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    sqlite3* m_db = nullptr;
};

} // namespace bench

#endif
