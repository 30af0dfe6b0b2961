#include "js/classes/js_ombix.hpp"
#include "js/value/js_errors.hpp"
#include "js/value/js_file_operations.hpp"

#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/property.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/js_test_util.hpp"
#include "test/support/socket_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;
using ombix::test_util::JsContext;

TEST(JsOmbix, InstalledTreeIsReadOnlyHiddenAndPermanent)
{
    JsContext ctx;
    js::install_global_constructor(ctx);
    const char* paths[][2] = {{"this", "Ombix"},         {"Ombix", "Collection"}, {"Ombix", "List"},
                              {"Ombix", "Results"},      {"Ombix", "Object"},     {"Ombix", "Sync"},
                              {"Ombix.Sync", "User"},    {"Ombix.Sync", "Session"}, {"Ombix.List", "prototype"}};
    for (const auto& path : paths) {
        const std::string d = std::string("Object.getOwnPropertyDescriptor(") + path[0] + ", '" + path[1] + "')";
        EXPECT_EQ(ctx.eval_string("[" + d + ".writable, " + d + ".enumerable, " + d + ".configurable, typeof " +
                                  d + ".value].join()"),
                  std::string("false,false,false,") + (path[1] == std::string("prototype") ? "object" : "function"))
            << path[0] << "." << path[1];
        EXPECT_EQ(ctx.eval_string(std::string("(() => { const before = ") + path[0] + "['" + path[1] +
                                  "']; delete " + path[0] + "['" + path[1] + "']; " + path[0] + "['" + path[1] +
                                  "'] = 1; return " + path[0] + "['" + path[1] + "'] === before; })()"),
                  "true");
    }
    EXPECT_EQ(ctx.eval_string("Object.keys(this).indexOf('Ombix')"), "-1");
    EXPECT_EQ(ctx.thrown_message("Ombix()"), "Ombix cannot be called as a function");
    EXPECT_EQ(ctx.thrown_message("Ombix.List()"), "List cannot be called as a function");
    EXPECT_NE(ctx.thrown_message("new Ombix.List()"), "");
}

TEST(JsOmbix, ContextsGetTheirOwnConstructors)
{
    JsContext a, b;
    js::install_global_constructor(a);
    js::install_global_constructor(b);
    JSValueRef list_a = a.eval("Ombix.List");
    JSValueRef list_b = b.eval("Ombix.List");
    EXPECT_NE(list_a, list_b);
    EXPECT_EQ(a.eval_string("Ombix.List === Ombix.List"), "true");
}

TEST(JsOmbix, EmptyDisableSwitchStillDisablesSyncing)
{
    // One-way for the process: run it last in its binary's order or alone (ctest runs each test alone).
    ASSERT_EQ(setenv("OMBIX_DISABLE_SYNC_TO_DISK", "", 1), 0);
    JsContext ctx;
    js::install_global_constructor(ctx);
    unsetenv("OMBIX_DISABLE_SYNC_TO_DISK");
    EXPECT_TRUE(get_disable_sync_to_disk());
}

TEST(JsOmbix, TypeWords)
{
    auto property = [](PropertyType type, std::string object_type = {}) {
        Property p("p", type);
        p.object_type = std::move(object_type);
        return p;
    };
    EXPECT_EQ(js::type_string(property(PropertyType::Int | PropertyType::Nullable | PropertyType::Array)),
              "number?[]");
    EXPECT_EQ(js::type_string(property(PropertyType::Object | PropertyType::Nullable, "Dog")), "Dog?");
    EXPECT_EQ(js::type_string(property(PropertyType::Date | PropertyType::Nullable)), "date?");
    EXPECT_EQ(js::type_string(property(PropertyType::Data)), "binary");
    EXPECT_EQ(js::type_string(property(PropertyType::Bool | PropertyType::Array)), "boolean[]");
    try {
        js::type_string(property(PropertyType::Any));
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "'Any' type is not supported");
    }
}

namespace test_js_ombix {

namespace fs = std::filesystem;

// Ombix.deleteFile and the constructor beside the user's own files, in a
// documents directory of their own.
class JsOmbixFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_documents = test::make_temp_dir("ombix_js_delete_");
        js::set_documents_directory_path(m_documents);
        js::install_global_constructor(m_ctx);
    }
    void TearDown() override
    {
        m_ctx.release();
        _impl::OmbixCoordinator::clear_all_caches();
        js::set_documents_directory_path("");
        fs::remove_all(m_documents);
    }

    void write(const std::string& relative)
    {
        const fs::path path = fs::path(m_documents) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "the user's";
    }
    // Every entry of the documents directory, relative, sorted, folders
    // marked with "/"; links are listed, not followed.
    std::string tree() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(m_documents))
            names.push_back(entry.path().lexically_relative(m_documents).string() +
                            (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
        std::sort(names.begin(), names.end());
        std::string out;
        for (const std::string& name : names)
            out += (out.empty() ? "" : " ") + name;
        return out;
    }

    test_util::JsContext m_ctx;
    std::string m_documents;
};

TEST_F(JsOmbixFiles, AFolderOrALinkToOneIsRefusedAndKeptWhole)
{
    write("photos/a.txt");
    write("photos/2025/b.txt");
    fs::create_directory_symlink("photos", m_documents + "/link");
    fs::create_directory_symlink("link", m_documents + "/chain");
    const std::string before = tree();
    for (const std::string& path : std::vector<std::string>{"photos", "link", "chain", "photos/", m_documents + "/link",
                                                             m_documents + "/chain/2025"}) {
        SCOPED_TRACE(path);
        const std::string named = path[0] == '/' || path[0] == '.' ? path : m_documents + "/" + path;
        EXPECT_EQ(m_ctx.thrown_message("Ombix.deleteFile({path: '" + path + "'})"),
                  "Cannot delete the Ombix file at path '" + named +
                      "': the path leads to a folder, not to an Ombix file. Nothing was deleted.");
        EXPECT_EQ(m_ctx.thrown_message("new Ombix({path: '" + path + "'})"),
                  "Unable to open the Ombix file at path '" + named +
                      "': the path leads to a directory, not to a database file.");
        EXPECT_EQ(tree(), before);
    }
}

TEST_F(JsOmbixFiles, DeletionTakesWhatTheDatabaseMadeAndNothingElse)
{
    write("db.ombix.notes.txt");
    const std::string open_and_close = "const db = new Ombix({path: 'db.ombix', schema: [{name: 'T', properties: {n: "
                                       "'int'}}]}); db.objects('T').addListener(() => {}); db.close();";
    m_ctx.eval(open_and_close);
    ASSERT_NE(tree().find("db.ombix.management/access_control"), std::string::npos) << tree();
    m_ctx.eval("Ombix.deleteFile({path: 'db.ombix'})");
    EXPECT_EQ(tree(), "db.ombix.notes.txt");

    // A file of the user's in the management folder stays, with the folder.
    m_ctx.eval("{" + open_and_close + "}");
    write("db.ombix.management/mine.txt");
    m_ctx.eval("Ombix.deleteFile({path: 'db.ombix'})");
    EXPECT_EQ(tree(), "db.ombix.management/ db.ombix.management/mine.txt db.ombix.notes.txt");
}

// Only a regular file is an Ombix file: a pipe, or a link to one or to a
// device (a socket stands in), is the user's, and a path that ends in '/'
// names a folder, whatever is there. Deleting refuses each and opening makes
// nothing for it, beside it or where a link leads; none waits on a pipe.
TEST_F(JsOmbixFiles, WhatIsNoOmbixFileIsRefusedAndKeptWhole)
{
    const std::string outside = test::make_temp_dir("ombix_js_outside_");
    ASSERT_EQ(::mkfifo((outside + "/pipe").c_str(), 0600), 0);
    test::make_socket_file(outside + "/device");
    ASSERT_EQ(::mkfifo((m_documents + "/pipe").c_str(), 0600), 0);
    fs::create_symlink(outside + "/pipe", m_documents + "/pipe_link");
    fs::create_symlink(outside + "/device", m_documents + "/device_link");
    m_ctx.eval("new Ombix({path: 'db.ombix', schema: [{name: 'T', properties: {n: 'int'}}]}).close()");
    const std::string before = tree();
    const std::string special = "the path leads to a pipe, a device or a socket, not to ";
    const std::string folder = "the path names a folder (a '/' follows its last name), not an Ombix file.";
    const std::string open_folder = "the path names a directory (a '/' follows its last name), not a database file.";
    const struct {
        std::string path, deleting, opening;
    } cases[] = {
        {"pipe", special + "an Ombix file.", special + "a database file."},
        {"pipe_link", special + "an Ombix file.", special + "a database file."},
        {"device_link", special + "an Ombix file.", special + "a database file."},
        {"db.ombix/", folder, open_folder},
        {"db.ombix/.", folder, open_folder},
        {"new.ombix/", folder, open_folder},
        {"sub/new.ombix/", folder, open_folder},
    };
    // An open or a deletion that waits forever fails the test here.
    ::alarm(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string named = m_documents + "/" + c.path;
        EXPECT_EQ(m_ctx.thrown_message("Ombix.deleteFile({path: '" + c.path + "'})"),
                  "Cannot delete the Ombix file at path '" + named + "': " + c.deleting + " Nothing was deleted.");
        EXPECT_EQ(m_ctx.thrown_message("new Ombix({path: '" + c.path + "'})"),
                  "Unable to open the Ombix file at path '" + named + "': " + c.opening);
        // Read-only, the file is opened without a session.
        EXPECT_NE(m_ctx.thrown_message("new Ombix({path: '" + c.path + "', readOnly: true})"), "");
        EXPECT_EQ(tree(), before);
        EXPECT_EQ(fs::status(outside + "/pipe").type(), fs::file_type::fifo);
        EXPECT_EQ(fs::status(outside + "/device").type(), fs::file_type::socket);
    }
    ::alarm(0);
    fs::remove_all(outside);
}

// A folder where a companion of the file is named (a user's, holding their
// files) cannot be deleted by that name: it is found before anything is
// deleted, and the deletion refused whole. Without it, the deletion goes on.
TEST_F(JsOmbixFiles, ACompanionThatIsAFolderKeepsEverything)
{
    const std::string open_and_close =
        "{ const db = new Ombix({path: 'db.ombix', schema: [{name: 'T', properties: {n: 'int'}}]}); "
        "db.write(() => db.create('T', {n: 1})); db.close(); }";
    for (const std::string companion :
         {"db.ombix.note", "db.ombix.lock", "db.ombix.management/access_control.readers"}) {
        SCOPED_TRACE(companion);
        m_ctx.eval(open_and_close);
        fs::remove(m_documents + "/" + companion);
        write(companion + "/mine.txt");
        const std::string before = tree();
        EXPECT_EQ(m_ctx.thrown_message("Ombix.deleteFile({path: 'db.ombix'})"),
                  "Cannot delete the Ombix file at path '" + m_documents + "/db.ombix': '" + m_documents + "/" +
                      companion + "' is a folder, not a file the database makes beside it. Nothing was deleted.");
        EXPECT_EQ(tree(), before);

        fs::remove_all(m_documents + "/" + companion);
        m_ctx.eval("Ombix.deleteFile({path: 'db.ombix'})");
        EXPECT_EQ(tree(), "");
    }
}

// A refused delete says who holds the file: what the script reaches it can
// close; a handle outside the script it cannot, and is told so.
TEST_F(JsOmbixFiles, ARefusedDeleteSaysWhetherTheScriptHoldsTheFile)
{
    const std::string file = m_documents + "/db.ombix";
    const std::string refused = "Cannot delete the Ombix file at path '" + file + "': ";
    const std::string deleting = "Ombix.deleteFile({path: 'db.ombix'})";
    m_ctx.eval("var db = new Ombix({path: 'db.ombix', schema: [{name: 'T', properties: {n: 'int'}}]}); "
               "var notes = db.objects('T'); notes.addListener(() => {});");
    EXPECT_EQ(m_ctx.thrown_message(deleting),
              refused + "this script has it open (a handle it reaches, or one that an object, a collection or a "
                        "listener it reaches keeps open). Close that handle first.");
    m_ctx.eval("db.close()");
    Ombix::Config config;
    config.path = file;
    SharedOmbix outside = Ombix::get_shared_ombix(config);
    EXPECT_EQ(m_ctx.thrown_message(deleting),
              refused + "it is open outside this script (in another process, or elsewhere in this one), and can be "
                        "deleted once it is closed there.");
    outside->close();
    m_ctx.eval(deleting);
    EXPECT_EQ(tree(), "");
}

// A backup put over a file the script holds, moved over it or copied in its
// place once the file is deleted, with the lock file and folder left beside
// it: opening the path again and reading its schema version are refused with
// the reason, never answered from the earlier file's record (which would
// read the backup at versions it does not have: a crash, or a backup called
// damaged). The held handle reads and writes its own file; once it is
// closed, the path opens the backup.
TEST_F(JsOmbixFiles, ABackupPutOverAHeldFileIsRefusedUntilTheHandleCloses)
{
    for (const bool moved : {true, false}) {
        SCOPED_TRACE(moved ? "moved over" : "copied in place of the deleted file");
        const std::string name = moved ? "moved.ombix" : "copied.ombix";
        const std::string file = m_documents + "/" + name, backup = m_documents + "/backup_" + name;
        // Made by another process: this one has never opened it.
        ASSERT_EQ(test::wait_child(test::fork_child([&] {
                      Ombix::Config config;
                      config.path = backup;
                      config.schema = Schema{ObjectSchema("T", {{"n", PropertyType::Int}})};
                      config.schema_version = 0;
                      SharedOmbix made = Ombix::get_shared_ombix(config);
                      made->begin_transaction();
                      ObjectStore::table_for_object_type(made->read_group(), "T")->insert_empty_row(0, 3);
                      made->commit_transaction();
                      return 0;
                  })),
                  0);
        const std::string open = "new Ombix({path: '" + name + "', schema: [{name: 'T', properties: {n: 'int'}}]})";
        m_ctx.eval("var db = " + open + "; db.write(() => db.create('T', {n: 1}));");
        if (moved) {
            ASSERT_EQ(::rename(backup.c_str(), file.c_str()), 0);
        }
        else {
            ASSERT_EQ(::unlink(file.c_str()), 0);
            fs::copy_file(backup, file);
        }
        const std::string reason = "was deleted or replaced and made anew while a session of this or another "
                                   "process still has the earlier one open: close those sessions first.";
        for (const std::string& call : {open, "Ombix.schemaVersion('" + name + "')"}) {
            const std::string thrown = m_ctx.thrown_message(call);
            EXPECT_NE(thrown.find(reason), std::string::npos) << call << ": " << thrown;
        }
        EXPECT_EQ(m_ctx.eval_string("db.write(() => db.create('T', {n: 2})); db.objects('T').length"), "2");
        m_ctx.eval("db.close()");
        EXPECT_EQ(m_ctx.eval_string("var again = " + open + "; again.objects('T').length"), "3");
        m_ctx.eval("again.close()");
    }
}

} // namespace test_js_ombix
