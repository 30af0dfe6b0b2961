#include "object-store/src/shared_ombix.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"
#include "core/util/event_loop.hpp"
#include "core/util/file.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/impl/external_commit_helper.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/working_folder.hpp"

#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;

namespace test_shared_ombix {

namespace {

constexpr PropertyType Int = PropertyType::Int;
constexpr PropertyType String = PropertyType::String;

class SharedOmbixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_handle_");
        m_path = m_dir + "/db.ombix";
    }
    void TearDown() override
    {
        _impl::OmbixCoordinator::clear_all_caches();
        ::chmod(m_dir.c_str(), 0700);
        util::remove_dir_recursive(m_dir);
    }
    Ombix::Config config(uint64_t version = uint64_t(-1), util::Optional<Schema> schema = util::none) const
    {
        Ombix::Config c;
        c.path = m_path;
        c.schema = std::move(schema);
        c.schema_version = version;
        return c;
    }
    static Schema person_schema()
    {
        return Schema{ObjectSchema("Person", {{"id", Int}, {"name", String}})};
    }
    /// Commits one more person through a handle of `c`.
    static void add_person(const Ombix::Config& c)
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(c);
        ombix->begin_transaction();
        TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
        table->insert_empty_row(table->size());
        ombix->commit_transaction();
    }

    std::string m_dir, m_path;
};

template <class F>
std::string error_of(F&& f)
{
    try {
        f();
    }
    catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---- opening

TEST_F(SharedOmbixTest, OpenErrorsByKind)
{
    const bool root = ::geteuid() == 0;
    std::ofstream(m_dir + "/garbage.ombix") << std::string(4096, 'x');
    std::ofstream(m_dir + "/readonly.ombix").close();
    ::chmod((m_dir + "/readonly.ombix").c_str(), 0400);
    ::mkdir((m_dir + "/closed").c_str(), 0500);
    // Open under its own path while it is opened through a hard link: the
    // storage layer's reason reaches the caller.
    Ombix::Config held_config;
    held_config.path = m_dir + "/held.ombix";
    SharedOmbix held = Ombix::get_shared_ombix(held_config);
    ASSERT_EQ(::link(held_config.path.c_str(), (m_dir + "/hard_link.ombix").c_str()), 0);

    struct Case {
        const char* what;
        std::string path;
        SchemaMode mode;
        OmbixFileException::Kind kind;
        std::string message;
        bool needs_permission_checks;
    };
    using Kind = OmbixFileException::Kind;
    const Case cases[] = {
        // Named by the database's path, though the storage layer first fails
        // on the management directory beside it.
        {"missing directory", m_dir + "/none/db.ombix", SchemaMode::Automatic, Kind::NotFound,
         "Directory at path '" + m_dir + "/none/db.ombix' does not exist.", false},
        {"missing directory, immutable", m_dir + "/none/db.ombix", SchemaMode::Immutable, Kind::NotFound,
         "Directory at path '" + m_dir + "/none/db.ombix' does not exist.", false},
        {"directory without write permission", m_dir + "/closed/db.ombix", SchemaMode::Automatic,
         Kind::PermissionDenied, "Please use a path where your app has read-write permissions.", true},
        {"read-only file", m_dir + "/readonly.ombix", SchemaMode::Automatic, Kind::PermissionDenied,
         "Please use a path where your app has read-write permissions.", true},
        {"missing file, immutable", m_dir + "/absent.ombix", SchemaMode::Immutable, Kind::NotFound,
         "File at path '" + m_dir + "/absent.ombix' does not exist.", false},
        {"bad file", m_dir + "/garbage.ombix", SchemaMode::Automatic, Kind::AccessError,
         "Unable to open the Ombix file at path '" + m_dir + "/garbage.ombix':", false},
        {"file open under another path", m_dir + "/hard_link.ombix", SchemaMode::Automatic,
         Kind::IncompatibleLockFile, "is in use by a session that opened it under another path", false},
        {"loop of links", m_dir + "/loop.ombix", SchemaMode::Automatic, Kind::AccessError,
         "Unable to open the Ombix file at path '" + m_dir + "/loop.ombix': readlink() failed: Too many levels of "
         "symbolic links.", false},
    };
    ASSERT_EQ(::symlink("loop.ombix", (m_dir + "/loop.ombix").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_permission_checks && root)
            continue;
        Ombix::Config conf;
        conf.path = c.path;
        conf.schema_mode = c.mode;
        try {
            Ombix::get_shared_ombix(conf);
            ADD_FAILURE() << "opened";
        }
        catch (const OmbixFileException& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_FALSE(e.underlying().empty());
            if (c.kind == Kind::AccessError) {
                // The path is named once; the storage layer's text keeps it.
                EXPECT_EQ(std::string(e.what()).find(c.path), std::string(e.what()).rfind(c.path)) << e.what();
            }
        }
    }
}

// An import screen asks a picked file's schema version, or opens it for
// reading: a file that is no database (a text short or past a page, one whose
// header is damaged) is refused and left alone, with nothing made beside it,
// and an empty file answers that it has no version, without being made a
// database.
TEST_F(SharedOmbixTest, AFileThatIsNoDatabaseIsRefusedAndLeftAsItWas)
{
    const std::string damaged = [&] {
        const std::string made = m_dir + "/made.ombix";
        Group().write_to_file(made);
        std::ifstream in(made, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        util::File::remove(made);
        // Both top refs past the file's end.
        const uint64_t past_end = uint64_t(bytes.size()) * 8;
        bytes.replace(0, 8, reinterpret_cast<const char*>(&past_end), 8);
        bytes.replace(8, 8, reinterpret_cast<const char*>(&past_end), 8);
        return bytes;
    }();
    const std::string refused = "Unable to open the Ombix file at path '" + m_path + "': ";
    const struct {
        const char* name;
        std::string contents;
        std::string answer; // the refusal, or the version asked for
    } cases[] = {
        {"a short text", "shopping: milk, bread\n",
         refused + "Not an Ombix file: it is 22 bytes long, shorter than a database's header."},
        {"a text past a page", std::string(10000, 't'),
         refused + "Not an Ombix file, or an encrypted one opened without its key."},
        {"a damaged header", damaged, refused + "Bad Ombix file header (#3)."},
        {"an empty file", "", std::to_string(ObjectStore::not_versioned)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(m_path, std::ios::binary) << c.contents;
        const std::map<std::string, std::string> before = test::folder_contents(m_dir);
        Ombix::Config read_only = config();
        read_only.schema_mode = SchemaMode::ReadOnly;
        std::vector<std::pair<const char*, std::function<std::string()>>> calls = {
            {"get_schema_version", [&] { return std::to_string(Ombix::get_schema_version(config())); }},
        };
        // To an open, an empty file is a new database.
        if (!c.contents.empty())
            calls.push_back({"a read-only open", [&] {
                                 Ombix(read_only, nullptr);
                                 return std::string("opened");
                             }});
        for (const auto& call : calls) {
            SCOPED_TRACE(call.first);
            std::string answer;
            try {
                answer = call.second();
            }
            catch (const std::exception& e) {
                answer = e.what();
            }
            EXPECT_EQ(answer, c.answer);
            EXPECT_EQ(test::folder_contents(m_dir), before);
        }
        // Each row on its own, whatever the one before left.
        util::File::remove(m_path);
        util::File::remove_if_exists(m_path + ".lock");
        util::remove_dir_recursive(m_path + ".management");
    }
}

// A file the object store did not write, whose "pk" table holds other types
// than the two strings of the primary-key bookkeeping, is refused whether the
// handle brings a schema or reads the file's.
TEST_F(SharedOmbixTest, ForeignPrimaryKeyTableIsRefused)
{
    for (DataType type : {type_Int, type_Bool}) {
        SCOPED_TRACE(int(type));
        util::File::remove_if_exists(m_path);
        {
            auto history = make_in_ombix_history(m_path);
            SharedGroup sg(*history);
            Group& g = sg.begin_write();
            TableRef pk = g.add_table("pk");
            pk->add_column(type, "pk_table");
            pk->add_column(type, "pk_property");
            pk->insert_empty_row(0, 2);
            TableRef person = g.add_table("class_Person");
            person->add_column(type_Int, "id");
            person->add_column(type_String, "name");
            sg.commit();
        }
        for (bool with_schema : {false, true}) {
            SCOPED_TRACE(with_schema);
            EXPECT_THROW(Ombix::get_shared_ombix(with_schema ? config(0, person_schema()) : config()),
                         InvalidDatabase);
            _impl::OmbixCoordinator::clear_all_caches();
        }
    }
}

TEST_F(SharedOmbixTest, TranslationCutsThePathAndItsQuotes)
{
    auto translated = [](const util::File::AccessError& error) {
        try {
            try {
                throw error;
            }
            catch (...) {
                translate_file_exception("/db", false);
            }
        }
        catch (const OmbixFileException& e) {
            return std::make_pair(e.kind(), std::string(e.what()));
        }
        return std::make_pair(OmbixFileException::Kind(-1), std::string());
    };
    using Kind = OmbixFileException::Kind;
    EXPECT_EQ(translated(util::File::AccessError("open() failed: '/x/y' is bad", "/x/y")),
              std::make_pair(Kind::AccessError, std::string("Unable to open the Ombix file at path '/x/y': open() failed:  is bad.")));
    EXPECT_EQ(translated(util::File::AccessError("/x/y is bad", "/x/y")).second,
              "Unable to open the Ombix file at path '/x/y': /x/y is bad.");
    EXPECT_EQ(translated(util::File::AccessError("Bad or incompatible history type", "/x")).first, Kind::BadHistory);
    EXPECT_EQ(translated(util::File::AccessError("Bad or incompatible history type!", "/x")).first, Kind::AccessError);
}

TEST_F(SharedOmbixTest, CompactOnLaunchOnlyForTheFirstHandle)
{
    Ombix::get_shared_ombix(config(1, person_schema()))->close();
    int calls = 0;
    Ombix::Config c = config(1, person_schema());
    c.should_compact_on_launch = [&](uint64_t total, uint64_t used) {
        ++calls;
        EXPECT_GE(total, used);
        return true;
    };
    SharedOmbix first = Ombix::get_shared_ombix(c);
    EXPECT_EQ(calls, 1);
    c.cache = false;
    SharedOmbix second = Ombix::get_shared_ombix(c);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(first->file_format_upgraded_from_version());
    EXPECT_EQ(Ombix::get_schema_version(config()), 1u);
}

// The compact-on-launch function is the application's code, and may use the
// database: open the file it is asked about, read it, ask its schema version,
// list the handles of the thread, close what it opened. It runs with no lock
// of the file's held, so none of these waits for the open that asks it, and
// none of them meets the handle being made: the function's open is a handle
// of its own, whose close leaves the open's handle open. The file is compacted
// when the function answers true with nothing of its own left open; a handle
// it keeps keeps the file from compaction, as it keeps compact() from it. Each
// row runs in a child, whose crash or hang fails the test.
TEST_F(SharedOmbixTest, TheCompactOnLaunchFunctionMayUseTheFileItIsAskedAbout)
{
    struct Row {
        const char* what;
        bool open_with_schema, reads, closes, answer;
    };
    const Row rows[] = {
        {"opens its file and closes that handle, answers true", true, false, true, true},
        {"opens, reads and closes, answers false", true, true, true, false},
        {"opens, reads and closes, answers true", true, true, true, true},
        {"opens, reads and keeps its handle, answers true", true, true, false, true},
        {"an open without a schema; opens, reads and closes, answers false", false, true, true, false},
    };
    for (int i = 0; i < 3; ++i)
        add_person(config(1, person_schema()));
    _impl::OmbixCoordinator::clear_all_caches();
    auto persons = [](Ombix& ombix) {
        ombix.refresh();
        return ObjectStore::table_for_object_type(ombix.read_group(), "Person")->size();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const pid_t child = test::fork_child([&] {
            SharedOmbix inner;
            uint64_t version = 0;
            size_t read = 0;
            std::vector<SharedOmbix> listed;
            Ombix::Config c = row.open_with_schema ? config(1, person_schema()) : config();
            c.should_compact_on_launch = [&](uint64_t, uint64_t) {
                inner = Ombix::get_shared_ombix(config(1, person_schema()));
                version = Ombix::get_schema_version(config());
                listed = _impl::OmbixCoordinator::all_handles_of(inner->execution_identity());
                if (row.reads)
                    read = persons(*inner);
                if (row.closes)
                    inner->close();
                return row.answer;
            };
            util::File::DeviceInode before, after;
            util::File::device_and_inode_of_path(m_path, before);
            const SharedOmbix outer = Ombix::get_shared_ombix(c);
            if (!inner || inner == outer || version != 1 || listed != std::vector<SharedOmbix>{inner})
                return 1;
            if (outer->is_closed() || persons(*outer) != 3 || (row.reads && read != 3))
                return 2;
            // A compaction replaces the file by its compacted copy.
            if (!util::File::device_and_inode_of_path(m_path, after) || (after != before) != (row.answer && row.closes))
                return 3;
            if (!row.closes && (inner->is_closed() || persons(*inner) != 3))
                return 4;
            // The open's handle is the thread's from now on.
            return Ombix::get_shared_ombix(config(1, person_schema())) == outer ? 0 : 5;
        });
        EXPECT_EQ(test::wait_child_for(child, 20000), 0);
    }
}

// Compaction refused by another session touches nothing of the handle: its
// result sets stay valid, and a listened one goes on being delivered.
TEST_F(SharedOmbixTest, CompactionThatCannotHappenLeavesTheCollectionsValid)
{
    const std::string by_other_handle = "another handle", by_listener = "a listened result set";
    for (const std::string& refusal : {by_other_handle, by_listener}) {
        SCOPED_TRACE(refusal);
        SharedOmbix ombix = Ombix::get_shared_ombix(config(1, person_schema()));
        add_person(config());
        TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
        // Table mode: reading it registers no notifier.
        Results all(ombix, *table);
        const size_t rows = all.size();
        SharedOmbix other;
        CallbackToken token(nullptr, 0);
        size_t sizes_heard = 0;
        if (refusal == by_other_handle) {
            Ombix::Config c = config();
            c.cache = false;
            other = Ombix::get_shared_ombix(c);
        }
        else {
            token = all.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) {
                sizes_heard = all.size();
            });
            ombix->refresh();
        }
        EXPECT_FALSE(ombix->compact());
        EXPECT_TRUE(all.is_valid());
        EXPECT_EQ(all.size(), rows);
        ombix->begin_transaction();
        table->insert_empty_row(table->size());
        ombix->commit_transaction();
        ombix->refresh();
        EXPECT_EQ(all.size(), rows + 1);
        if (refusal == by_listener) {
            EXPECT_EQ(sizes_heard, rows + 1);
        }
        token = CallbackToken(nullptr, 0);
        all = Results();
        table.reset();
        other.reset();
        ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
    }

    // Alone, it compacts: what was taken before is invalid, and taken again reads the same.
    SharedOmbix ombix = Ombix::get_shared_ombix(config(1, person_schema()));
    Results before(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Person"));
    EXPECT_TRUE(ombix->compact());
    EXPECT_THROW(before.size(), Results::InvalidatedException);
    EXPECT_EQ(ObjectStore::table_for_object_type(ombix->read_group(), "Person")->size(), 4u);

    ombix->close();
    EXPECT_THROW(ombix->compact(), ClosedOmbixException);
}

// ---- coordinator

TEST_F(SharedOmbixTest, HandlesAreCachedPerThreadAndSchema)
{
    SharedOmbix a = Ombix::get_shared_ombix(config(1, person_schema()));
    EXPECT_EQ(Ombix::get_shared_ombix(config()), a);
    EXPECT_EQ(Ombix::get_shared_ombix(config(1, person_schema())), a);
    Ombix::Config uncached = config();
    uncached.cache = false;
    EXPECT_NE(Ombix::get_shared_ombix(uncached), a);
    // By any path to the file, which tells the path that opened it.
    ASSERT_EQ(::symlink("db.ombix", (m_dir + "/link.ombix").c_str()), 0);
    for (const std::string& path : {m_dir + "/link.ombix", m_dir + "/./db.ombix"}) {
        Ombix::Config by = config();
        by.path = path;
        EXPECT_EQ(Ombix::get_shared_ombix(by), a) << path;
    }
    EXPECT_EQ(a->config().path, m_path);

    SharedOmbix other;
    std::thread([&] { other = Ombix::get_shared_ombix(config()); }).join();
    EXPECT_NE(other, a);
    Ombix::Config context = config();
    context.execution_context = 7;
    SharedOmbix in_context = Ombix::get_shared_ombix(context);
    EXPECT_NE(in_context, a);
    EXPECT_EQ(Ombix::get_shared_ombix(context), in_context);

    Schema changed{ObjectSchema("Person", {{"id", Int}})};
    EXPECT_EQ(error_of([&] { Ombix::get_shared_ombix(config(1, changed)); }),
              "Ombix at path '" + m_path + "' already opened on current thread with different schema.");
    EXPECT_EQ(error_of([&] { Ombix::get_shared_ombix(config(2, person_schema())); }),
              "Ombix at path '" + m_path + "' already opened with different schema version.");

    // Every handle of the path gone: the coordinator goes, and any
    // configuration is accepted again.
    a.reset();
    other.reset();
    in_context.reset();
    EXPECT_FALSE(_impl::OmbixCoordinator::get_existing_coordinator(m_path));
    EXPECT_EQ(Ombix::get_shared_ombix(config(2, person_schema()))->schema_version(), 2u);
}

// A column one handle adds through the table API is in the schema that a
// handle opened after it, on another thread, migrates from: the migration
// keeps the column and its values instead of adding it a second time, and the
// first handle follows it.
TEST_F(SharedOmbixTest, MigrationOfAHandleOpenedAfterAColumnAddedThroughTheTableApiStartsFromIt)
{
    SharedOmbix first = Ombix::get_shared_ombix(config(1, Schema{ObjectSchema("Person", {{"id", Int}, {"v", Int}})}));
    // A handle of another thread leaves the process a cached schema.
    std::thread([&] { Ombix::get_shared_ombix(config())->close(); }).join();
    first->begin_transaction();
    TableRef table = ObjectStore::table_for_object_type(first->read_group(), "Person");
    table->insert_empty_row(0, 3);
    const size_t c1 = table->add_column(type_Int, "c1");
    for (size_t row = 0; row < 3; ++row)
        table->set_int(c1, row, int64_t(row) + 7);
    first->commit_transaction();

    std::vector<std::string> columns;
    std::vector<int64_t> values;
    std::string failure;
    std::thread([&] {
        try {
            SharedOmbix second = Ombix::get_shared_ombix(config());
            Schema with_c1{ObjectSchema("Person", {{"id", Int}, {"v", Int}, {"c1", Int}, {"extra", Int}})};
            second->update_schema(std::move(with_c1), 2, [](SharedOmbix, SharedOmbix, Schema&) {});
            TableRef migrated = ObjectStore::table_for_object_type(second->read_group(), "Person");
            for (size_t col = 0; col < migrated->get_column_count(); ++col)
                columns.push_back(std::string(migrated->get_column_name(col)));
            const size_t kept = migrated->get_column_index("c1");
            for (size_t row = 0; kept != Table::npos && row < migrated->size(); ++row)
                values.push_back(migrated->get_int(kept, row));
            second->close();
        }
        catch (const std::exception& e) {
            failure = e.what();
        }
    }).join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "v", "c1", "extra"}));
    EXPECT_EQ(values, (std::vector<int64_t>{7, 8, 9}));
    EXPECT_NO_THROW(first->refresh());
    EXPECT_EQ(ObjectStore::table_for_object_type(first->read_group(), "Person")->get_column_count(), 4u);
}

TEST_F(SharedOmbixTest, ClearAllCachesClosesEveryHandle)
{
    _impl::OmbixCoordinator::clear_all_caches();
    SharedOmbix a = Ombix::get_shared_ombix(config(1, person_schema()));
    _impl::OmbixCoordinator::clear_all_caches();
    EXPECT_TRUE(a->is_closed());
    for (auto* call : {+[](Ombix& o) { o.read_group(); }, +[](Ombix& o) { o.refresh(); },
                       +[](Ombix& o) { o.begin_transaction(); }})
        EXPECT_EQ(error_of([&] { call(*a); }), "Cannot access ombix that has been closed.");
    EXPECT_NE(Ombix::get_shared_ombix(config()), a);
}

// Run under ThreadSanitizer by scripts/test-tsan.sh.
using SharedOmbixConcurrent = SharedOmbixTest;

TEST_F(SharedOmbixConcurrent, HandlesOfOnePathFromManyThreads)
{
    Ombix::get_shared_ombix(config(1, person_schema()))->close();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < 20; ++i) {
                    Ombix::Config c = config(1, person_schema());
                    c.cache = (i + t) % 2 == 0;
                    SharedOmbix ombix = Ombix::get_shared_ombix(c);
                    if (Ombix::get_schema_version(config()) != 1)
                        ++failures;
                    ombix->begin_transaction();
                    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
                    table->insert_empty_row(table->size());
                    ombix->commit_transaction();
                    if (i % 3 == 0)
                        ombix->close();
                }
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    SharedOmbix check = Ombix::get_shared_ombix(config());
    EXPECT_EQ(ObjectStore::table_for_object_type(check->read_group(), "Person")->size(), 160u);
}

// The schema version asked beside an open of another thread is the file's:
// the coordinator that open makes knows none until its handle has read it.
TEST_F(SharedOmbixConcurrent, TheSchemaVersionIsTheFilesWhileAnotherThreadOpensIt)
{
    Ombix::get_shared_ombix(config(1, person_schema()))->close();
    std::atomic<bool> stop{false};
    std::atomic<int> opens{0};
    std::thread opener([&] {
        Ombix::Config c = config(1, person_schema());
        c.cache = false;
        while (!stop) {
            Ombix::get_shared_ombix(c)->close();
            ++opens;
        }
    });
    std::map<uint64_t, size_t> answers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (opens < 50 && std::chrono::steady_clock::now() < end)
        ++answers[Ombix::get_schema_version(config())];
    stop = true;
    opener.join();
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_GT(answers[1], 0u);
}

// A handle of a file without a version keeps its coordinator, which caches
// none, while another process gives the file one.
TEST_F(SharedOmbixTest, TheSchemaVersionAnotherProcessGaveTheFileIsAnsweredBesideAHandleThatHasNone)
{
    SharedOmbix held = Ombix::get_shared_ombix(config());
    const std::string path = m_path;
    const pid_t child = test::fork_child([&] {
        auto history = make_in_ombix_history(path);
        SharedGroup sg(*history);
        ObjectStore::set_schema_version(sg.begin_write(), 3);
        sg.commit();
        return 0;
    });
    ASSERT_EQ(test::wait_child(child), 0);
    EXPECT_EQ(Ombix::get_schema_version(config()), 3u);
    EXPECT_FALSE(held->is_closed());
}

// ---- transactions

struct Recorder : BindingContext {
    std::vector<ObservedRow> observe;
    std::vector<std::string> calls;
    std::vector<ObservedRow> last_changed;
    std::vector<void*> last_invalidated;
    std::function<void()> on_did_change;

    std::vector<ObservedRow> get_observed_rows() override
    {
        return observe;
    }
    void will_change(const std::vector<ObservedRow>&, const std::vector<void*>&) override
    {
        calls.push_back("will_change");
    }
    void did_change(const std::vector<ObservedRow>& observed, const std::vector<void*>& invalidated,
                    bool version_changed) override
    {
        calls.push_back(version_changed ? "did_change moved" : "did_change");
        last_changed = observed;
        last_invalidated = invalidated;
        // Through a copy: the hook may replace itself.
        if (auto hook = on_did_change)
            hook();
    }
};

TEST_F(SharedOmbixTest, TransactionChecksInTheirOrder)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config(1, person_schema()));
    EXPECT_EQ(error_of([&] { ombix->commit_transaction(); }), "Can't commit a non-existing write transaction");
    EXPECT_EQ(error_of([&] { ombix->cancel_transaction(); }), "Can't cancel a non-existing write transaction");
    ombix->begin_transaction();
    EXPECT_EQ(error_of([&] { ombix->begin_transaction(); }), "The Ombix is already in a write transaction");
    EXPECT_FALSE(ombix->refresh());
    std::string from_other_thread;
    std::thread([&] { from_other_thread = error_of([&] { ombix->commit_transaction(); }); }).join();
    EXPECT_EQ(from_other_thread, "Ombix accessed from incorrect thread.");
    ombix->cancel_transaction();

    Ombix::Config read_only = config();
    read_only.schema_mode = SchemaMode::ReadOnly;
    read_only.cache = false;
    _impl::OmbixCoordinator::clear_all_caches();
    SharedOmbix reader = Ombix::get_shared_ombix(read_only);
    // The mode is checked before the thread for begin, after it for refresh.
    std::thread([&] {
        from_other_thread = error_of([&] { reader->begin_transaction(); });
    }).join();
    EXPECT_EQ(from_other_thread, "Can't perform transactions on read-only Ombixs.");
    EXPECT_TRUE(reader->refresh());
    EXPECT_EQ(error_of([&] { reader->compact(); }), "Can't compact a read-only Ombix");
}

TEST_F(SharedOmbixTest, CommitReportsToTheOwnBindingContextAtOnce)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config(1, person_schema()));
    auto recorder = std::make_unique<Recorder>();
    Recorder& r = *recorder;
    ombix->set_binding_context(std::move(recorder));
    ombix->begin_transaction();
    ObjectStore::table_for_object_type(ombix->read_group(), "Person")->insert_empty_row(0);
    ombix->commit_transaction();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"did_change moved"}));

    // A binding that throws from did_change does not end the process: the
    // error reaches the caller and the transaction keeps its outcome.
    r.observe = {{ObjectStore::table_for_object_type(ombix->read_group(), "Person")->get_index_in_group(), 0,
                  nullptr, {}}};
    ombix->begin_transaction();
    r.on_did_change = [] { throw std::runtime_error("listener failed"); };
    ObjectStore::table_for_object_type(ombix->read_group(), "Person")->set_int(0, 0, 5);
    EXPECT_EQ(error_of([&] { ombix->cancel_transaction(); }), "listener failed");
    EXPECT_FALSE(ombix->is_in_transaction());
    EXPECT_EQ(ObjectStore::table_for_object_type(ombix->read_group(), "Person")->get_int(0, 0), 0);
}

TEST_F(SharedOmbixTest, ABeginningWriteReportsOnlyANewerVersionAndEndsWhenTheBindingThrows)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config(1, person_schema()));
    auto recorder = std::make_unique<Recorder>();
    Recorder& r = *recorder;
    ombix->set_binding_context(std::move(recorder));
    // A registered notifier makes the beginning look for changes.
    Results people(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Person"));
    CallbackToken token = people.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {});

    ombix->begin_transaction();
    ombix->cancel_transaction();
    EXPECT_EQ(r.calls, std::vector<std::string>()) << "no newer version, nothing to report";

    Ombix::Config other = config();
    other.cache = false;
    add_person(other);
    r.on_did_change = [] { throw std::runtime_error("listener failed"); };
    EXPECT_EQ(error_of([&] { ombix->begin_transaction(); }), "listener failed");
    EXPECT_FALSE(ombix->is_in_transaction());
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "did_change moved"), 1);
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "did_change"), 0);
    EXPECT_EQ(ObjectStore::table_for_object_type(ombix->read_group(), "Person")->size(), 1u);

    r.on_did_change = nullptr;
    ombix->begin_transaction();
    ObjectStore::table_for_object_type(ombix->read_group(), "Person")->insert_empty_row(0);
    ombix->commit_transaction();
    EXPECT_EQ(ObjectStore::table_for_object_type(ombix->read_group(), "Person")->size(), 2u);
}

TEST_F(SharedOmbixTest, WriteFromADidChangeOfAHandleWithoutAReadTransaction)
{
    Ombix::get_shared_ombix(config(1, person_schema()))->close();
    SharedOmbix ombix = Ombix::get_shared_ombix(config()); // no schema: reads nothing yet
    auto recorder = std::make_unique<Recorder>();
    Recorder& r = *recorder;
    ombix->set_binding_context(std::move(recorder));
    std::thread([&] { add_person(config()); }).join();
    std::string failure = "not called";
    r.on_did_change = [&] {
        r.on_did_change = nullptr;
        failure = error_of([&] {
            ombix->begin_transaction();
            TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
            table->insert_empty_row(table->size());
            ombix->commit_transaction();
        });
    };
    ombix->notify();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(ObjectStore::table_for_object_type(ombix->read_group(), "Person")->size(), 2u);
}

// Closes its handle from the one call named `closing_in`; a call after the
// close is a fault of the caller.
struct ClosingBinding : BindingContext {
    std::string closing_in;
    std::vector<ObservedRow> observe;
    bool* closed;

    void call(const char* name)
    {
        if (closing_in != name)
            return;
        if (*closed)
            ADD_FAILURE() << name << " after the close";
        *closed = true;
        if (SharedOmbix handle = ombix.lock())
            handle->close();
    }
    std::vector<ObservedRow> get_observed_rows() override
    {
        return observe;
    }
    void before_notify() override
    {
        call("before_notify");
    }
    void changes_available() override
    {
        call("changes_available");
    }
    void will_send_notifications() override
    {
        call("will_send_notifications");
    }
    void did_send_notifications() override
    {
        call("did_send_notifications");
    }
    void will_change(const std::vector<ObservedRow>&, const std::vector<void*>&) override
    {
        call("will_change");
    }
    void did_change(const std::vector<ObservedRow>&, const std::vector<void*>&, bool) override
    {
        call("did_change");
    }
};

TEST_F(SharedOmbixTest, BindingMayCloseTheHandleFromAnyCall)
{
    Ombix::get_shared_ombix(config(1, person_schema()))->close();
    add_person(config());
    Ombix::get_shared_ombix(config())->close();
    struct Road {
        const char* name;
        void (*run)(Ombix&);
    };
    const Road roads[] = {{"refresh", [](Ombix& o) { o.refresh(); }},
                          {"notify", [](Ombix& o) { o.notify(); }},
                          {"begin", [](Ombix& o) { o.begin_transaction(); }}};
    for (const Road& road : roads) {
        for (const char* call : {"before_notify", "changes_available", "will_send_notifications", "will_change",
                                 "did_change", "did_send_notifications"}) {
            SCOPED_TRACE(std::string(road.name) + ", " + call);
            // Only refresh and notify begin with before_notify; only notify asks changes_available.
            const std::string name = road.name, callback = call;
            if ((callback == "before_notify" && name == "begin") || (callback == "changes_available" && name != "notify"))
                continue;
            SharedOmbix ombix = Ombix::get_shared_ombix(config());
            bool closed = false;
            auto binding = std::make_unique<ClosingBinding>();
            binding->closing_in = call;
            binding->closed = &closed;
            const size_t person_table =
                ObjectStore::table_for_object_type(ombix->read_group(), "Person")->get_index_in_group();
            binding->observe = {{person_table, 0, nullptr, {}}};
            ombix->set_binding_context(std::move(binding));
            // Another writer changes the observed row.
            std::thread([&] {
                SharedOmbix other = Ombix::get_shared_ombix(config());
                other->begin_transaction();
                ObjectStore::table_for_object_type(other->read_group(), "Person")->set_int(0, 0, 7);
                other->commit_transaction();
            }).join();
            road.run(*ombix);
            EXPECT_TRUE(closed);
            EXPECT_TRUE(ombix->is_closed());
            EXPECT_FALSE(ombix->is_in_transaction());
            // The file's write lock went with the handle.
            std::thread([&] { add_person(config()); }).join();
        }
    }
}

// A random write transaction is cancelled: the data is what it was, and the
// binding hears of exactly the observed rows the transaction changed.
TEST_F(SharedOmbixTest, CancelRestoresAndReportsTheObservedRows)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };

    SharedOmbix ombix = Ombix::get_shared_ombix(config(1, person_schema()));
    auto recorder = std::make_unique<Recorder>();
    Recorder& r = *recorder;
    ombix->set_binding_context(std::move(recorder));
    ombix->begin_transaction();
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
    table->insert_empty_row(0, 20);
    ombix->commit_transaction();
    const size_t id_col = table->get_column_index("id"), name_col = table->get_column_index("name");

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<int64_t> before;
        for (size_t i = 0; i < table->size(); ++i)
            before.push_back(table->get_int(id_col, i));
        r.observe.clear();
        for (int k = 0; k < 4; ++k)
            r.observe.push_back({table->get_index_in_group(), pick(table->size()), reinterpret_cast<void*>(k + 1), {}});
        ombix->begin_transaction();
        // The model: which observed rows (by position) had a cell set; a row
        // removal or insertion is not made, so positions stay.
        std::map<size_t, std::set<size_t>> set_cells;
        for (size_t n = 1 + pick(6); n > 0; --n) {
            size_t row = pick(table->size());
            size_t col = pick(2) ? id_col : name_col;
            if (col == id_col)
                table->set_int(col, row, int64_t(pick(1000)));
            else
                table->set_string(col, row, "x");
            set_cells[row].insert(col);
        }
        r.calls.clear();
        ombix->cancel_transaction();
        EXPECT_EQ(r.calls, (std::vector<std::string>{"will_change", "did_change"}));
        for (size_t i = 0; i < table->size(); ++i)
            ASSERT_EQ(table->get_int(id_col, i), before[i]);
        ASSERT_EQ(r.last_changed.size(), r.observe.size());
        EXPECT_TRUE(r.last_invalidated.empty());
        for (const auto& observed : r.last_changed) {
            auto it = set_cells.find(observed.row_ndx);
            for (size_t c = 0; c < 2; ++c) {
                const bool changed = it != set_cells.end() && it->second.count(c);
                const bool reported = c < observed.changes.size() &&
                                      observed.changes[c].kind == BindingContext::ColumnChange::Kind::Set;
                EXPECT_EQ(reported, changed) << "row " << observed.row_ndx << " column " << c;
            }
        }
    }
}

// ---- another process writes

TEST_F(SharedOmbixTest, HandleFollowsAnotherProcessAndReportsItsObservedRows)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config(1, person_schema()));
    ombix->begin_transaction();
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
    table->insert_empty_row(0, 10);
    ombix->commit_transaction();
    auto recorder = std::make_unique<Recorder>();
    Recorder& r = *recorder;
    ombix->set_binding_context(std::move(recorder));
    const size_t t = table->get_index_in_group();
    r.observe = {{t, 2, reinterpret_cast<void*>(1), {}}, {t, 5, reinterpret_cast<void*>(2), {}},
                 {t, 9, reinterpret_cast<void*>(3), {}}};

    const std::string path = m_path;
    pid_t child = test::fork_child([&] {
        // A session of its own: another process writes rows and adds a type
        // and a column.
        auto history = make_in_ombix_history(path);
        SharedGroup sg(*history);
        Group& g = sg.begin_write();
        TableRef person = g.get_table_by_name("class_Person");
        person->set_int(0, 5, 42);
        person->move_last_over(2); // row 9 moves to 2, row 2 goes
        person->add_column(type_Int, "age");
        person->set_int(2, 0, 1); // row 0 is not observed
        g.add_table("class_Dog")->add_column(type_String, "name");
        sg.commit();
        return 0;
    });
    ASSERT_EQ(test::wait_child(child), 0);

    r.calls.clear();
    EXPECT_TRUE(ombix->refresh());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"will_change", "did_change moved"}));
    ASSERT_EQ(r.last_invalidated, (std::vector<void*>{reinterpret_cast<void*>(1)}));
    ASSERT_EQ(r.last_changed.size(), 3u);
    const auto& row5 = r.last_changed[1];
    ASSERT_GE(row5.changes.size(), 1u);
    EXPECT_EQ(row5.changes[0].kind, BindingContext::ColumnChange::Kind::Set);
    EXPECT_TRUE(r.last_changed[2].changes.empty()); // moved, not changed
    // The handle keeps the schema it set; the file has the new type.
    EXPECT_TRUE(ombix->schema().find("Dog") == ombix->schema().end());
    Schema full = ombix->get_full_schema();
    EXPECT_TRUE(full.find("Dog") != full.end());
    EXPECT_EQ(table->get_int(0, 5), 42);
}

// A property another process drops cannot be followed by the notifiers that
// watched the file before: their callbacks get the error. The listener goes
// on, so a handle opened after the drop still hears every later commit.
TEST_F(SharedOmbixTest, PropertyDroppedByAnotherProcessReachesTheCallbacksAndListeningGoesOn)
{
    using namespace std::chrono_literals;
    SharedOmbix ombix = Ombix::get_shared_ombix(config(1, person_schema()));
    Results people(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Person"));
    int people_calls = 0;
    std::string people_error;
    CallbackToken people_token =
        people.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr error) {
            ++people_calls;
            if (error)
                people_error = error_of([&] { std::rethrow_exception(error); });
        });
    util::EventLoop& loop = *util::EventLoop::current();
    // The stranded handle raises from its wake-ups; the loop goes on.
    std::string handle_error;
    auto run_until = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            if (std::string e = error_of([&] { loop.run_until(done, 100ms); }); !e.empty())
                handle_error = e;
        }
        return done();
    };
    ASSERT_TRUE(run_until([&] { return people_calls > 0; }));

    // Another process writes without a coordinator and signals the commit.
    const std::string path = m_path;
    auto other_process = [&](auto write) {
        return test::wait_child(test::fork_child([&] {
            auto history = make_in_ombix_history(path);
            SharedGroup sg(*history);
            write(*sg.begin_write().get_table_by_name("class_Person"));
            sg.commit();
            _impl::ExternalCommitHelper::notify_path(path);
            return 0;
        }));
    };
    ASSERT_EQ(other_process([](Table& person) { person.remove_column(person.get_column_index("name")); }), 0);
    EXPECT_TRUE(run_until([&] { return !people_error.empty(); })) << handle_error;
    EXPECT_NE(people_error.find("Schema mismatch detected"), std::string::npos) << people_error;
    EXPECT_NE(handle_error.find("name"), std::string::npos) << handle_error;
    EXPECT_TRUE(_impl::OmbixCoordinator::get_existing_coordinator(m_path)->has_running_listener());

    Ombix::Config later_config = config();
    later_config.cache = false;
    SharedOmbix later = Ombix::get_shared_ombix(later_config);
    Results later_people(later, *ObjectStore::table_for_object_type(later->read_group(), "Person"));
    size_t later_seen = 0;
    int later_calls = 0;
    CallbackToken later_token =
        later_people.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr error) {
            EXPECT_FALSE(error);
            ++later_calls;
            later_seen = later_people.size();
        });
    ASSERT_TRUE(run_until([&] { return later_calls > 0; }));
    ASSERT_EQ(other_process([](Table& person) { person.insert_empty_row(person.size()); }), 0);
    EXPECT_TRUE(run_until([&] { return later_seen == 1; })) << handle_error;
    EXPECT_EQ(people_calls, 2); // the first delivery and the error
}

// Another process deletes the file with its lock file and folder and makes
// it anew while a handle here still has the old one: a handle opened here
// later, and a notifier added to the old handle, would share the versions and
// the commit signal of two files. Both are refused until the old handle is
// gone, whether the other process still has the new file open (a joiner of
// its record here, which would map the old file) or not (the starter of it);
// the old handle goes on with its file.
TEST_F(SharedOmbixTest, AFileMadeAnewUnderAnOpenHandleIsRefusedUntilThatHandleCloses)
{
    using namespace std::chrono_literals;
    struct Case {
        bool other_keeps_it_open;
        const char* refusal;
    };
    for (const Case& c : {Case{false, "was deleted and made anew"}, Case{true, "was deleted and made anew"}}) {
        const bool other_keeps_it_open = c.other_keeps_it_open;
        SCOPED_TRACE(other_keeps_it_open);
        _impl::OmbixCoordinator::clear_all_caches();
        for (const char* suffix : {"", ".lock"})
            util::File::remove_if_exists(m_path + suffix);
        util::remove_dir_recursive(m_path + ".management");
        SharedOmbix old = Ombix::get_shared_ombix(config(1, person_schema()));
        add_person(config());
        add_person(config());

        int made[2], done[2];
        ASSERT_EQ(::pipe(made), 0);
        ASSERT_EQ(::pipe(done), 0);
        const std::string path = m_path;
        const pid_t child = test::fork_child([&] {
            util::File::remove(path);
            util::File::remove(path + ".lock");
            util::remove_dir_recursive(path + ".management");
            auto history = make_in_ombix_history(path);
            SharedGroup sg(*history);
            Group& g = sg.begin_write();
            TableRef person = g.add_table("class_Person");
            person->add_column(type_Int, "id");
            person->add_column(type_String, "name");
            ObjectStore::set_schema_version(g, 1);
            sg.commit();
            char byte = 1;
            if (::write(made[1], &byte, 1) != 1)
                return 3;
            if (other_keeps_it_open && ::read(done[0], &byte, 1) != 1)
                return 4;
            return 0;
        });
        char byte = 0;
        ASSERT_EQ(::read(made[0], &byte, 1), 1);
        if (!other_keeps_it_open)
            ASSERT_EQ(test::wait_child_for(child, 20000), 0);

        Ombix::Config later = config(1, person_schema());
        later.cache = false;
        const std::string refused = error_of([&] { Ombix::get_shared_ombix(later); });
        EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;

        {
            Results people(old, *ObjectStore::table_for_object_type(old->read_group(), "Person"));
            std::string notifier_error;
            CallbackToken token =
                people.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr e) {
                    if (e)
                        notifier_error = error_of([&] { std::rethrow_exception(e); });
                });
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (notifier_error.empty() && std::chrono::steady_clock::now() < end)
                error_of([&] { util::EventLoop::current()->run_until([&] { return !notifier_error.empty(); }, 100ms); });
            EXPECT_NE(notifier_error.find(c.refusal), std::string::npos) << notifier_error;

            // The old handle reads and writes its own file.
            old->begin_transaction();
            TableRef table = ObjectStore::table_for_object_type(old->read_group(), "Person");
            table->insert_empty_row(table->size());
            old->commit_transaction();
            EXPECT_EQ(table->size(), 3u);
        }
        old.reset();
        SharedOmbix fresh = Ombix::get_shared_ombix(later);
        EXPECT_EQ(ObjectStore::table_for_object_type(fresh->read_group(), "Person")->size(), 0u);
        fresh.reset();
        ASSERT_EQ(::write(done[1], &byte, 1), 1);
        if (other_keeps_it_open)
            EXPECT_EQ(test::wait_child_for(child, 20000), 0);
        for (int fd : {made[0], made[1], done[0], done[1]})
            ::close(fd);
    }
}

// Another process removing what this handle's schema does not have (a type
// in front of its own, another type, a property it never had) leaves the
// handle, its observed rows, results and notifiers reading the renumbered
// file right and hearing its changes; removing a property it has ends it
// with the cause named. Every removal used to end it, unnamed.
TEST_F(SharedOmbixTest, RemovalsOfWhatTheSchemaLacksAreFollowed)
{
    Ombix::Config c = config(1, person_schema());
    c.automatic_change_notifications = false;
    SharedOmbix ombix = Ombix::get_shared_ombix(c);
    ombix->begin_transaction();
    TableRef people = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
    people->insert_empty_row(0, 2);
    people->set_int(0, 0, 1);
    people->set_string(1, 0, "ann");
    people->set_int(0, 1, 2);
    people->set_string(1, 1, "bob");
    ombix->commit_transaction();

    Results bobs(ombix, Query(*people).equal(1, "bob"));
    int calls = 0;
    CollectionChangeSet last;
    std::string notifier_error;
    CallbackToken token = bobs.add_notification_callback([&](const CollectionChangeSet& changes, std::exception_ptr e) {
        ++calls;
        last = changes;
        if (e)
            notifier_error = error_of([&] { std::rethrow_exception(e); });
    });
    ombix->refresh();
    ASSERT_EQ(calls, 1);

    const std::string path = m_path;
    auto other_process = [&](auto write) {
        return test::wait_child(test::fork_child([&] {
            auto history = make_in_ombix_history(path);
            SharedGroup sg(*history);
            write(sg.begin_write());
            sg.commit();
            return 0;
        }));
    };
    // Another app version adds a type in front of this one's, another type
    // and a property: all followed before as now.
    ASSERT_EQ(other_process([](Group& g) {
                  g.insert_table(0, "class_Old")->add_column(type_Int, "age");
                  g.add_table("class_Dog")->add_column(type_String, "name");
                  g.get_table_by_name("class_Person")->add_column(type_Int, "extra");
              }),
              0);
    EXPECT_NO_THROW(ombix->refresh());
    const size_t before = people->get_index_in_group();

    auto recorder = std::make_unique<Recorder>();
    Recorder& r = *recorder;
    ombix->set_binding_context(std::move(recorder));
    r.observe = {{before, 0, reinterpret_cast<void*>(1), {}}};
    // A later one drops all three again, renaming ann and adding a bob.
    ASSERT_EQ(other_process([](Group& g) {
                  TableRef person = g.get_table_by_name("class_Person");
                  person->remove_column(person->get_column_index("extra"));
                  g.remove_table(g.find_table("class_Old"));
                  g.remove_table(g.find_table("class_Dog"));
                  person->set_string(1, 0, "ann-marie");
                  person->insert_empty_row(2);
                  person->set_int(0, 2, 3);
                  person->set_string(1, 2, "bob");
              }),
              0);
    r.calls.clear();
    EXPECT_NO_THROW(ombix->refresh());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"will_change", "did_change moved"}));
    ASSERT_EQ(r.last_changed.size(), 1u);
    ASSERT_EQ(r.last_changed[0].changes.size(), 2u);
    EXPECT_EQ(r.last_changed[0].changes[0].kind, BindingContext::ColumnChange::Kind::None);
    EXPECT_EQ(r.last_changed[0].changes[1].kind, BindingContext::ColumnChange::Kind::Set);
    EXPECT_EQ(people->get_index_in_group(), before - 1);
    EXPECT_EQ(people->get_column_count(), 2u);
    EXPECT_EQ(people->get_string(1, 0), "ann-marie");
    EXPECT_EQ(ombix->schema().find("Person")->persisted_properties[1].table_column, 1u);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(last.insertions.count(), 1u);
    EXPECT_EQ(bobs.size(), 2u);
    EXPECT_EQ(people->get_int(0, bobs.get(1).get_index()), 3);
    EXPECT_EQ(notifier_error, "");

    // It goes on hearing its own writes (a binding names rows where they are now).
    r.observe = {{people->get_index_in_group(), 0, reinterpret_cast<void*>(1), {}}};
    ombix->begin_transaction();
    people->insert_empty_row(3);
    people->set_string(1, 3, "bob");
    ombix->commit_transaction();
    ombix->refresh();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(bobs.size(), 3u);

    // A property of its own taken away still ends it, named.
    ASSERT_EQ(other_process([](Group& g) { g.get_table_by_name("class_Person")->remove_column(1); }), 0);
    const std::string error = error_of([&] { ombix->refresh(); });
    EXPECT_NE(error.find("another process or handle"), std::string::npos) << error;
    EXPECT_NE(error.find("- Property 'Person.name' has been removed."), std::string::npos) << error;
    EXPECT_EQ(notifier_error.rfind("Schema mismatch detected", 0), 0u) << notifier_error;
}

// A handle in additive mode may leave properties of the file out of its
// schema. Removing one behind its own properties is followed; one in front of
// them would move its properties under the queries made with their places,
// and ends it, said so rather than read wrong.
TEST_F(SharedOmbixTest, RemovalInFrontOfTheSchemasPropertiesEndsTheHandle)
{
    Ombix::Config wide = config(1, Schema{ObjectSchema(
                                           "Person", {{"id", Int}, {"legacy", Int}, {"name", String}, {"tail", Int}})});
    wide.cache = false;
    {
        SharedOmbix first = Ombix::get_shared_ombix(wide);
        first->begin_transaction();
        TableRef table = ObjectStore::table_for_object_type(first->read_group(), "Person");
        table->insert_empty_row(0);
        table->set_string(2, 0, "ann");
        first->commit_transaction();
        first->close();
    }
    Ombix::Config c = config(1, person_schema());
    c.schema_mode = SchemaMode::AdditiveOnly;
    c.automatic_change_notifications = false;
    SharedOmbix ombix = Ombix::get_shared_ombix(c);
    TableRef people = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
    Results named(ombix, Query(*people).equal(2, "ann"));
    EXPECT_EQ(named.size(), 1u);

    const std::string path = m_path;
    auto drop = [&](const char* column) {
        return test::wait_child(test::fork_child([&] {
            auto history = make_in_ombix_history(path);
            SharedGroup sg(*history);
            TableRef person = sg.begin_write().get_table_by_name("class_Person");
            person->remove_column(person->get_column_index(column));
            sg.commit();
            return 0;
        }));
    };
    ASSERT_EQ(drop("tail"), 0);
    EXPECT_NO_THROW(ombix->refresh());
    EXPECT_EQ(named.size(), 1u);
    ASSERT_EQ(drop("legacy"), 0);
    EXPECT_EQ(error_of([&] { ombix->refresh(); }),
              "Another process or handle removed the property 'Person.legacy', which this schema does not have, "
              "from in front of 'Person.name', which it has: this handle cannot follow its properties to their "
              "new places. Open the file again to go on.");
    // It stays where it could read right.
    EXPECT_EQ(people->get_string(2, 0), "ann");
}

// The lists of observed rows are told apart by row and column, both of which
// another writer may shift before changing a list.
TEST_F(SharedOmbixTest, ListChangesOfObservedRowsFollowShiftedRowsAndColumns)
{
    using Kind = BindingContext::ColumnChange::Kind;
    const Schema schema{
        ObjectSchema("Person", {{"id", Int}, Property("friends", PropertyType::Object | PropertyType::Array, "Person")})};
    struct Case {
        const char* what;
        void (*change)(Table& person);
    };
    const Case cases[] = {
        {"ordered removal of an earlier row",
         [](Table& t) {
             t.remove(0);
             t.get_linklist(1, 1)->insert(0, 0); // the list of the row that was 2
         }},
        {"column inserted in front",
         [](Table& t) {
             t.insert_column(0, type_Int, "extra");
             t.get_linklist(2, 2)->insert(0, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedOmbix ombix = Ombix::get_shared_ombix(config(1, schema));
        ombix->begin_transaction();
        TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
        table->insert_empty_row(0, 3);
        ombix->commit_transaction();
        auto recorder = std::make_unique<Recorder>();
        Recorder& r = *recorder;
        ombix->set_binding_context(std::move(recorder));
        const size_t t = table->get_index_in_group();
        r.observe = {{t, 1, reinterpret_cast<void*>(1), {}}, {t, 2, reinterpret_cast<void*>(2), {}}};
        std::thread([&] {
            auto history = make_in_ombix_history(m_path);
            SharedGroup sg(*history);
            Group& g = sg.begin_write();
            c.change(*g.get_table_by_name("class_Person"));
            sg.commit();
        }).join();
        ASSERT_TRUE(ombix->refresh());
        ASSERT_EQ(r.last_changed.size(), 2u);
        const size_t friends = table->get_column_index("friends");
        auto list_change = [&](size_t observed) {
            const auto& changes = r.last_changed[observed].changes;
            return friends < changes.size() ? changes[friends].kind : Kind::None;
        };
        EXPECT_EQ(list_change(0), Kind::None);
        EXPECT_EQ(list_change(1), Kind::Insert);
        for (size_t col = 0; col < r.last_changed[1].changes.size(); ++col) {
            if (col != friends) {
                EXPECT_EQ(r.last_changed[1].changes[col].kind, Kind::None) << col;
            }
        }
        ombix->close();
        _impl::OmbixCoordinator::clear_all_caches();
        util::File::remove(m_path);
    }
}

// ---- schema update

TEST_F(SharedOmbixTest, MigrationSeesTheOldAndTheNewSchema)
{
    Ombix::get_shared_ombix(config(1, person_schema()))->close();
    Schema v2{ObjectSchema("Person", {{"id", Int}, {"name", String}, {"age", Int}})};
    Ombix::Config c = config(2, v2);
    bool migrated = false;
    c.migration_function = [&](SharedOmbix old_ombix, SharedOmbix ombix, Schema& schema) {
        migrated = true;
        EXPECT_EQ(old_ombix->schema_version(), 1u);
        EXPECT_EQ(ombix->schema_version(), 2u);
        EXPECT_TRUE(ombix->is_in_migration());
        EXPECT_EQ(schema, v2);
        EXPECT_EQ(error_of([&] { old_ombix->begin_transaction(); }), "Can't perform transactions on read-only Ombixs.");
    };
    SharedOmbix ombix = Ombix::get_shared_ombix(c);
    EXPECT_TRUE(migrated);
    EXPECT_FALSE(ombix->is_in_migration());
    EXPECT_EQ(ombix->schema_version(), 2u);
    EXPECT_EQ(Ombix::get_schema_version(config()), 2u);
    EXPECT_FALSE(ombix->is_in_transaction());
}

TEST_F(SharedOmbixTest, AFailedMigrationLeavesTheFileOpenableAtTheNewVersion)
{
    {
        SharedOmbix first = Ombix::get_shared_ombix(config(1, person_schema()));
        first->begin_transaction();
        ObjectStore::table_for_object_type(first->read_group(), "Person")->insert_empty_row(0);
        first->commit_transaction();
        first->close();
    }
    Schema v2{ObjectSchema("Person", {{"id", Int}, {"name", String}, {"age", Int}})};
    Ombix::Config failing = config(2, v2);
    // What the migration keeps outlives it, as a binding's objects do until collected.
    SharedOmbix kept;
    util::Optional<Object> kept_object;
    failing.migration_function = [&](SharedOmbix, SharedOmbix ombix, Schema&) {
        kept = ombix;
        kept_object = Object(ombix, "Person", 0);
        throw std::runtime_error("migration failed");
    };
    EXPECT_EQ(error_of([&] { Ombix::get_shared_ombix(failing); }), "migration failed");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->is_closed());
    // Its type is still there to read, as the handle's schema now has it:
    // the file's, to which the failed write went back.
    ASSERT_TRUE(kept_object);
    EXPECT_FALSE(kept_object->is_valid());
    EXPECT_EQ(kept_object->get_object_schema().name, "Person");
    EXPECT_EQ(kept_object->get_object_schema().persisted_properties.size(), 2u);
    EXPECT_EQ(Ombix::get_schema_version(config()), 1u);

    Ombix::Config retry = config(2, v2);
    bool migrated = false;
    retry.migration_function = [&](SharedOmbix, SharedOmbix, Schema&) { migrated = true; };
    SharedOmbix ombix = Ombix::get_shared_ombix(retry);
    EXPECT_TRUE(migrated);
    EXPECT_EQ(ombix->schema_version(), 2u);
}

// An initialization that fails leaves what it made readable for its type, as a
// failed migration does.
TEST_F(SharedOmbixTest, AFailedInitializationLeavesItsObjectsTheirType)
{
    util::Optional<Object> kept_object;
    Ombix::Config failing = config(1, person_schema());
    failing.initialization_function = [&](SharedOmbix ombix) {
        ObjectStore::table_for_object_type(ombix->read_group(), "Person")->insert_empty_row(0);
        kept_object = Object(ombix, "Person", 0);
        throw std::runtime_error("initialization failed");
    };
    EXPECT_EQ(error_of([&] { Ombix::get_shared_ombix(failing); }), "initialization failed");
    ASSERT_TRUE(kept_object);
    EXPECT_FALSE(kept_object->is_valid());
    EXPECT_EQ(kept_object->get_object_type(), "Person");
}

// A migration or initialization function that closes the handle it was given
// ends the schema update with an error; the file keeps its old schema and the
// next open migrates it as if nothing had happened.
TEST_F(SharedOmbixTest, FunctionClosingTheHandleEndsTheUpdate)
{
    Schema v2{ObjectSchema("Person", {{"id", Int}, {"name", String}, {"age", Int}})};
    struct Case {
        const char* what;
        bool existing_file;
        std::function<void(Ombix::Config&)> close_in;
    };
    const Case cases[] = {
        {"migration", true,
         [](Ombix::Config& c) {
             c.migration_function = [](SharedOmbix, SharedOmbix ombix, Schema&) { ombix->close(); };
         }},
        {"initialization", false,
         [](Ombix::Config& c) { c.initialization_function = [](SharedOmbix ombix) { ombix->close(); }; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.existing_file)
            Ombix::get_shared_ombix(config(1, person_schema()))->close();
        Ombix::Config closing = config(2, v2);
        c.close_in(closing);
        EXPECT_THROW(Ombix::get_shared_ombix(closing), ClosedOmbixException);
        _impl::OmbixCoordinator::clear_all_caches();
        EXPECT_EQ(Ombix::get_schema_version(config()), c.existing_file ? 1u : ObjectStore::not_versioned);
        SharedOmbix ombix = Ombix::get_shared_ombix(config(2, v2));
        EXPECT_EQ(ombix->schema_version(), 2u);
        ombix->close();
        _impl::OmbixCoordinator::clear_all_caches();
        util::File::remove(m_path);
    }
}

TEST_F(SharedOmbixTest, InitializationRunsForANewFileOnly)
{
    int runs = 0;
    Ombix::Config c = config(3, person_schema());
    c.initialization_function = [&](SharedOmbix ombix) {
        ++runs;
        EXPECT_EQ(ombix->schema_version(), 3u);
        EXPECT_TRUE(ombix->is_in_transaction());
    };
    Ombix::get_shared_ombix(c)->close();
    Ombix::get_shared_ombix(c)->close();
    EXPECT_EQ(runs, 1);
}

TEST_F(SharedOmbixTest, SchemaVersionRules)
{
    Ombix::get_shared_ombix(config(2, person_schema()))->close();
    EXPECT_NE(error_of([&] { Ombix::get_shared_ombix(config(1, person_schema())); }).find("is less than last set version 2"),
              std::string::npos);
    Ombix::Config immutable = config(3, person_schema());
    immutable.schema_mode = SchemaMode::Immutable;
    EXPECT_FALSE(error_of([&] { Ombix::get_shared_ombix(immutable); }).empty());
    Ombix::Config read_only = config(7, person_schema());
    read_only.schema_mode = SchemaMode::ReadOnly;
    EXPECT_EQ(Ombix::get_shared_ombix(read_only)->schema_version(), 2u);
}

TEST_F(SharedOmbixTest, AdditiveModeWithALowerVersionKeepsTheFilesVersion)
{
    Ombix::get_shared_ombix(config(2, person_schema()))->close();
    auto additive = [&](uint64_t version) {
        Ombix::Config c = config(version, person_schema());
        c.schema_mode = SchemaMode::AdditiveOnly;
        c.cache = false;
        return c;
    };
    SharedOmbix lower = Ombix::get_shared_ombix(additive(1));
    EXPECT_EQ(lower->schema_version(), 2u);
    EXPECT_EQ(Ombix::get_schema_version(config()), 2u);
    // While that handle is open, the file's own version is what a request must ask for.
    EXPECT_EQ(Ombix::get_shared_ombix(additive(2))->schema_version(), 2u);
}

// Another writer's schema change: a type added, and the file at version 3.
void add_dogs_at_version_3(const std::string& path)
{
    auto history = make_in_ombix_history(path);
    SharedGroup sg(*history);
    Group& g = sg.begin_write();
    g.add_table("class_Dog")->add_column(type_String, "name");
    ObjectStore::set_schema_version(g, 3);
    sg.commit();
}

TEST_F(SharedOmbixTest, UpdateRefusedAfterBeginningItsWriteEndsTheWrite)
{
    Ombix::get_shared_ombix(config(1, person_schema()))->close();
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    auto recorder = std::make_unique<Recorder>();
    Recorder& r = *recorder;
    ombix->set_binding_context(std::move(recorder));
    ombix->read_group();
    std::thread([&] { add_person(config()); }).join();
    // The update's refresh reaches this commit; while the binding hears of it,
    // another writer moves the file to version 3, which the update finds
    // only once its write has begun.
    r.on_did_change = [&] {
        r.on_did_change = nullptr;
        std::thread([&] { add_dogs_at_version_3(m_path); }).join();
    };
    const Schema v2{ObjectSchema("Person", {{"id", Int}, {"name", String}}), ObjectSchema("Cat", {{"name", String}})};
    EXPECT_THROW(ombix->update_schema(v2, 2), InvalidSchemaVersionException);
    ASSERT_FALSE(ombix->is_in_transaction());
    // Other sessions write again.
    std::thread([&] { add_person(config()); }).join();
}

// A reset-file update whose write finds another writer's schema change, made
// after the update looked, resets the file as if the change had come before.
TEST_F(SharedOmbixTest, ResetFileUpdateResetsForAChangeItsWriteFinds)
{
    Ombix::get_shared_ombix(config(1, person_schema()))->close();
    Ombix::Config c = config();
    c.schema_mode = SchemaMode::ResetFile;
    SharedOmbix ombix = Ombix::get_shared_ombix(c);
    auto recorder = std::make_unique<Recorder>();
    Recorder& r = *recorder;
    ombix->set_binding_context(std::move(recorder));
    ombix->read_group();
    std::thread([&] { add_person(c); }).join();
    // As in UpdateRefusedAfterBeginningItsWriteEndsTheWrite: the writer moves
    // the file to version 3 once the update's refresh has read version 1.
    r.on_did_change = [&] {
        r.on_did_change = nullptr;
        std::thread([&] { add_dogs_at_version_3(m_path); }).join();
    };
    // An added type needs no reset at version 1; version 3 does.
    const Schema v1{ObjectSchema("Person", {{"id", Int}, {"name", String}}), ObjectSchema("Cat", {{"name", String}})};
    ombix->update_schema(v1, 1);
    EXPECT_FALSE(ombix->is_in_transaction());
    EXPECT_EQ(ombix->schema_version(), 1u);
    EXPECT_EQ(Ombix::get_schema_version(config()), 1u);
    Group& g = ombix->read_group();
    EXPECT_FALSE(g.has_table("class_Dog"));
    ASSERT_TRUE(g.has_table("class_Cat"));
    EXPECT_EQ(ObjectStore::table_for_object_type(g, "Person")->size(), 0u);
    // The handle writes on to the new file.
    ombix->begin_transaction();
    ObjectStore::table_for_object_type(ombix->read_group(), "Cat")->insert_empty_row(0);
    ombix->commit_transaction();
}

TEST_F(SharedOmbixTest, ResetFileRefusesAFileThatIsStillOpen)
{
    Ombix::Config c = config(1, person_schema());
    c.schema_mode = SchemaMode::ResetFile;
    SharedOmbix first = Ombix::get_shared_ombix(c);
    Ombix::Config changed = config(1, Schema{ObjectSchema("Person", {{"id", String}})});
    changed.schema_mode = SchemaMode::ResetFile;
    changed.cache = false;
    const std::string refused = error_of([&] { Ombix::get_shared_ombix(changed); });
    EXPECT_NE(refused.find("another handle or process"), std::string::npos) << refused;
    first.reset();
    SharedOmbix reset = Ombix::get_shared_ombix(changed);
    EXPECT_EQ(reset->schema().find("Person")->persisted_properties[0].type, String);
}

// A file reset through a symbolic link is the file the link leads to: the link
// stays, and the file's own path reads the new one.
TEST_F(SharedOmbixTest, ResetFileThroughALinkResetsTheFile)
{
    const std::string link = m_dir + "/link.ombix";
    ASSERT_EQ(::symlink("db.ombix", link.c_str()), 0);
    Ombix::Config c = config(1, person_schema());
    c.path = link;
    c.schema_mode = SchemaMode::ResetFile;
    add_person(c);
    _impl::OmbixCoordinator::clear_all_caches();
    c.schema = Schema{ObjectSchema("Person", {{"id", String}})};
    SharedOmbix reset = Ombix::get_shared_ombix(c);
    reset.reset();
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    SharedOmbix by_own_path = Ombix::get_shared_ombix(config());
    EXPECT_EQ(by_own_path->schema().find("Person")->persisted_properties[0].type, String);
    EXPECT_EQ(ObjectStore::table_for_object_type(by_own_path->read_group(), "Person")->size(), 0u);
}

// A handle opened through a link that is re-pointed to another database while
// the handle is open resets the file it opened: the other database keeps its
// objects, and the link is left as it is.
TEST_F(SharedOmbixTest, ResetFileAfterTheLinkMovedResetsTheFileTheHandleOpened)
{
    const std::string link = m_dir + "/link.ombix", other = m_dir + "/other.ombix";
    ASSERT_EQ(::symlink("db.ombix", link.c_str()), 0);
    Ombix::Config other_config = config(1, person_schema());
    other_config.path = other;
    add_person(other_config);
    Ombix::Config c = config(1, person_schema());
    c.path = link;
    c.schema_mode = SchemaMode::ResetFile;
    c.cache = false;
    add_person(c);
    SharedOmbix by_link = Ombix::get_shared_ombix(c);
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink("other.ombix", link.c_str()), 0);

    by_link->update_schema(Schema{ObjectSchema("Person", {{"id", String}})}, 2);
    EXPECT_EQ(by_link->schema().find("Person")->persisted_properties[0].type, String);
    by_link.reset();
    _impl::OmbixCoordinator::clear_all_caches();
    SharedOmbix own = Ombix::get_shared_ombix(config());
    EXPECT_EQ(own->schema().find("Person")->persisted_properties[0].type, String);
    EXPECT_EQ(ObjectStore::table_for_object_type(own->read_group(), "Person")->size(), 0u);
    SharedOmbix kept = Ombix::get_shared_ombix(other_config);
    EXPECT_EQ(kept->schema().find("Person")->persisted_properties[0].type, Int);
    EXPECT_EQ(ObjectStore::table_for_object_type(kept->read_group(), "Person")->size(), 1u);
}

} // namespace

} // namespace test_shared_ombix
