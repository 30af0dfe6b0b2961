// Handles opened read only (immutable): beside a writer of another process
// they hold the version they read and follow later ones as every session
// does; over a memory image or a file nobody can write they read it as it
// is and make nothing beside it.
#include "core/group/in_ombix_history.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/results.hpp"
#include "test/support/results_test_util.hpp"
#include "test/support/working_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;

namespace test_read_only_handles {

namespace {

constexpr size_t note_count = 200;

std::string note_text(const std::string& mark, size_t n)
{
    // Long enough for the strings to live in leaves of their own.
    return mark + " note number " + std::to_string(n) + std::string(24, 'x');
}

Ombix::Config notes_config(const std::string& path)
{
    Ombix::Config c;
    c.path = path;
    c.schema = Schema{ObjectSchema("Note", {{"n", PropertyType::Int}, {"text", PropertyType::String}})};
    c.schema_version = 1;
    return c;
}

Ombix::Config read_only_config(const std::string& path)
{
    Ombix::Config c = notes_config(path);
    c.schema_mode = SchemaMode::Immutable;
    return c;
}

/// Replaces every note of `table` by one carrying `mark`: the rows and
/// strings of the version before are freed, for the next commit to reuse.
void write_notes(Table& table, const std::string& mark)
{
    table.clear();
    table.insert_empty_row(0, note_count);
    const size_t n = table.get_column_index("n");
    const size_t text = table.get_column_index("text");
    for (size_t i = 0; i < note_count; ++i) {
        table.set_int(n, i, int64_t(i));
        table.set_string(text, i, note_text(mark, i));
    }
}

void make_notes_file(const std::string& path)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(notes_config(path));
    ombix->begin_transaction();
    write_notes(*ObjectStore::table_for_object_type(ombix->read_group(), "Note"), "original");
    ombix->commit_transaction();
    ombix->close();
    _impl::OmbixCoordinator::clear_all_caches();
}

/// "mark" when every note reads as one of `mark`'s, else what is wrong.
std::string marks_read(Ombix& ombix)
{
    try {
        ConstTableRef table = ObjectStore::table_for_object_type(ombix.read_group(), "Note");
        const size_t n = table->get_column_index("n");
        const size_t text = table->get_column_index("text");
        if (table->size() != note_count)
            return std::to_string(table->size()) + " notes";
        std::string mark;
        for (size_t i = 0; i < table->size(); ++i) {
            const std::string t(table->get_string(text, i));
            const std::string row_mark = t.substr(0, t.find(' '));
            if (table->get_int(n, i) != int64_t(i) || t != note_text(row_mark, i) || (i > 0 && row_mark != mark))
                return "note " + std::to_string(i) + " reads " + t;
            mark = row_mark;
        }
        return mark;
    }
    catch (const std::exception& e) {
        return std::string("throws: ") + e.what();
    }
}

class ReadOnlyHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_read_only_");
        m_path = m_dir + "/shared.ombix";
        make_notes_file(m_path);
    }
    void TearDown() override
    {
        _impl::OmbixCoordinator::clear_all_caches();
        ::chmod(m_dir.c_str(), 0755);
        util::remove_dir_recursive(m_dir);
    }

    std::string m_dir;
    std::string m_path;
};

// A widget or an exporter: a second process that only reads the app's file
// while the app rewrites it.
TEST_F(ReadOnlyHandleTest, HoldsItsVersionBesideAWriterOfAnotherProcessAndFollowsItsCommits)
{
    SharedOmbix viewer = Ombix::get_shared_ombix(read_only_config(m_path));
    EXPECT_EQ(marks_read(*viewer), "original");
    Results notes(viewer, *ObjectStore::table_for_object_type(viewer->read_group(), "Note"));
    size_t changed = 0;
    util::Optional<CallbackToken> token;
    try {
        token = notes.add_notification_callback([&](const CollectionChangeSet& changes, std::exception_ptr) {
            if (!changes.empty())
                ++changed;
        });
        viewer->refresh();
    }
    catch (const std::exception& e) {
        ADD_FAILURE() << "a listener of the read-only handle: " << e.what();
    }

    // The app, in another process, rewrites every note five times; then it
    // tries to compact the file, which another session has open.
    const pid_t app = test::fork_child([&] {
        std::unique_ptr<Replication> history = make_in_ombix_history(m_path);
        SharedGroup sg(*history);
        for (int round = 1; round <= 5; ++round) {
            Group& group = sg.begin_write();
            write_notes(*ObjectStore::table_for_object_type(group, "Note"), "rewritten" + std::to_string(round));
            sg.commit();
        }
        return sg.compact() ? 3 : 0;
    });
    EXPECT_EQ(test::wait_child_for(app, 30000), 0) << "the file was compacted under the reader";

    // The version read before the writes, whole.
    EXPECT_EQ(marks_read(*viewer), "original");
    // And the newest once it moves on, heard by its listener.
    try {
        viewer->refresh();
    }
    catch (const std::exception& e) {
        ADD_FAILURE() << "refresh: " << e.what();
    }
    EXPECT_EQ(marks_read(*viewer), "rewritten5");
    EXPECT_EQ(changed, 1u);
    // It still refuses writes.
    EXPECT_THROW(viewer->begin_transaction(), InvalidTransactionException);
    EXPECT_THROW(viewer->compact(), InvalidTransactionException);
}

// An app updated to this build: its widget, opening the file read only
// first, upgrades it as the app would, and then holds its versions as any
// session does.
TEST_F(ReadOnlyHandleTest, AFileOfAnEarlierFormatIsUpgradedAndReadThroughASession)
{
    const std::string old_path = m_dir + "/old.ombix";
    {
        Group g(m_dir + "/source.ombix", nullptr, Group::mode_ReadWrite);
        TableRef t = g.add_table("t");
        t->add_column(type_OldDateTime, "when");
        t->insert_empty_row(0, 1);
        t->set_int(0, 0, 1000);
        g.set_file_format_version(4);
        g.write_to_file(old_path);
    }
    Ombix::Config c;
    c.path = old_path;
    c.schema_mode = SchemaMode::Immutable;
    SharedOmbix viewer = Ombix::get_shared_ombix(c);
    EXPECT_FALSE(viewer->is_frozen());
    EXPECT_EQ(viewer->file_format_upgraded_from_version(), util::Optional<int>(4));
    EXPECT_EQ(viewer->read_group().get_table_by_name("t")->get_timestamp(0, 0), Timestamp(1000, 0));
    const pid_t app = test::fork_child([&] {
        std::unique_ptr<Replication> history = make_in_ombix_history(old_path);
        SharedGroup sg(*history);
        return sg.compact() ? 3 : 0;
    });
    EXPECT_EQ(test::wait_child_for(app, 30000), 0) << "the file was compacted under the reader";
}

// Files no session can have: each opens read only, reads what the file has,
// refuses listeners and refreshes, and leaves nothing beside it.
TEST_F(ReadOnlyHandleTest, AFileNobodyCanWriteOrAMemoryImageIsReadAsItIs)
{
    // The file as bytes, for a memory image.
    std::ifstream in(m_path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string image = bytes.str();

    // A bundled file: a folder and a file this process cannot write. The
    // check runs in a child that gives up the rights of root, which would
    // write anyway.
    const std::map<std::string, std::string> before = test::folder_contents(m_dir);
    ASSERT_EQ(::chmod(m_path.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0555), 0);
    const pid_t bundled = test::fork_child([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 4;
        SharedOmbix ombix = Ombix::get_shared_ombix(read_only_config(m_path));
        if (marks_read(*ombix) != "original")
            return 5;
        if (!ombix->is_frozen())
            return 6;
        ombix->close();
        return 0;
    });
    EXPECT_EQ(test::wait_child_for(bundled, 30000), 0);
    EXPECT_EQ(test::folder_contents(m_dir), before);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);

    Ombix::Config c = read_only_config("");
    c.in_memory = true;
    c.memory_buffer = BinaryData(image.data(), image.size());
    SharedOmbix memory = Ombix::get_shared_ombix(c);
    EXPECT_EQ(marks_read(*memory), "original");
    EXPECT_TRUE(memory->is_frozen());
    EXPECT_THROW(memory->refresh(), InvalidTransactionException);
    Results notes(memory, *ObjectStore::table_for_object_type(memory->read_group(), "Note"));
    EXPECT_THROW(notes.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {}),
                 InvalidTransactionException);

    // A missing file is refused, and nothing is made for it.
    EXPECT_THROW(Ombix::get_shared_ombix(read_only_config(m_dir + "/missing.ombix")), OmbixFileException);
    EXPECT_EQ(test::folder_contents(m_dir), before);
}

} // namespace

} // namespace test_read_only_handles
