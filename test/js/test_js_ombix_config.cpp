// Opening from JavaScript a file the storage layer upgrades from an old
// format: dates written in milliseconds become seconds and nanoseconds.

#include "js/value/js_file_operations.hpp"
#include "js/classes/js_ombix.hpp"

#include "core/group/group.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/js_test_util.hpp"

#include <gtest/gtest.h>

using namespace ombix;
using ombix::test_util::JsContext;

namespace {

// Each test works on a file in a temporary directory of its own: core writes it in a chosen
// format, JavaScript opens it, and core reads the result back, so the expected values are those
// stored and not what the binding would convert.
class JsOmbixConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        js::set_documents_directory_path(m_dir);
        js::install_global_constructor(m_ctx);
    }
    void TearDown() override
    {
        // The script's handles live in the context, so it goes first; the coordinators' caches
        // follow, and the directory is removed last.
        m_ctx.release();
        _impl::OmbixCoordinator::clear_all_caches();
        js::set_documents_directory_path("");
        util::remove_dir_recursive(m_dir);
    }

    // Event.when holds the date-times of the old format (the binding kept
    // milliseconds there); Note has none.
    void write_old_file(int format, const std::vector<int64_t>& whens)
    {
        const std::string source = m_dir + "/source.ombix";
        util::File::remove_if_exists(source);
        // The rows are built in a scratch file. The wanted version is set just before
        // write_to_file, which makes old.ombix the copy that carries it.
        Group g(source, nullptr, Group::mode_ReadWrite);
        TableRef events = g.add_table("class_Event");
        // Formats from 5 on hold timestamps.
        events->add_column(format <= 4 ? type_OldDateTime : type_Timestamp, "when");
        events->insert_empty_row(0, whens.size());
        // The same number means different times: 1500 is 1.5 seconds in format 4, where it is
        // stored as raw milliseconds, and 1500 seconds from format 5 on.
        for (size_t i = 0; i < whens.size(); ++i) {
            if (format <= 4)
                events->set_int(0, i, whens[i]);
            else
                events->set_timestamp(0, i, Timestamp(whens[i], 0));
        }
        TableRef notes = g.add_table("class_Note");
        notes->add_column(type_Int, "n");
        notes->insert_empty_row(0);
        // Equal to one of the dates on purpose: a repair that also touched integer columns would
        // change it.
        notes->set_int(0, 0, 1500);
        g.set_file_format_version(format);
        util::File::remove_if_exists(m_dir + "/old.ombix");
        // A test may write the file twice, so the lock file of the earlier opening goes too.
        util::File::remove_if_exists(m_dir + "/old.ombix.lock");
        g.write_to_file(m_dir + "/old.ombix");
    }
    std::string open_and_read()
    {
        return m_ctx.eval_string(
            "(() => { const db = new Ombix({path: 'old.ombix', schema: ["
            "{name: 'Event', properties: {when: 'date'}}, {name: 'Note', properties: {n: 'int'}}]});"
            "const again = new Ombix({path: 'old.ombix', schema: ["
            "{name: 'Event', properties: {when: 'date'}}, {name: 'Note', properties: {n: 'int'}}]});"
            "return [again.objects('Event') instanceof Ombix.Results, again.path === db.path].join(); })()");
    }
    // Lists each date as seconds, "s" and nanoseconds, then the Note's integer.
    std::string dates()
    {
        const Group g(m_dir + "/old.ombix");
        ConstTableRef events = g.get_table_by_name("class_Event");
        std::string out;
        for (size_t i = 0; i < events->size(); ++i) {
            const Timestamp t = events->get_timestamp(0, i);
            out += std::to_string(t.get_seconds()) + "s" + std::to_string(t.get_nanoseconds()) + " ";
        }
        return out + std::to_string(g.get_table_by_name("class_Note")->get_int(0, 0));
    }

    std::string m_dir = test::make_temp_dir("ombix_js_config_");
    JsContext m_ctx;
};

TEST_F(JsOmbixConfig, DatesOfAFileUpgradedFromFormatFourAreRepairedOnce)
{
    write_old_file(4, {1500, -1500, 0, 999});
    // The second construction gets the cached handle and repairs nothing again.
    EXPECT_EQ(open_and_read(), "true,true");
    _impl::OmbixCoordinator::clear_all_caches();
    // 1500 ms is 1 s and 500000000 ns; for -1500 both parts are negative; 999 has no whole second.
    // The closing 1500 is the Note's.
    EXPECT_EQ(dates(), "1s500000000 -1s-500000000 0s0 0s999000000 1500");
}

TEST_F(JsOmbixConfig, FilesOfNewerFormatsKeepTheirDates)
{
    write_old_file(5, {1500});
    EXPECT_EQ(open_and_read(), "true,true");
    _impl::OmbixCoordinator::clear_all_caches();
    EXPECT_EQ(dates(), "1500s0 1500");
    write_old_file(9, {1500});
    EXPECT_EQ(open_and_read(), "true,true");
    _impl::OmbixCoordinator::clear_all_caches();
    EXPECT_EQ(dates(), "1500s0 1500");
}

} // namespace
