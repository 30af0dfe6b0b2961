// Every code sample of the reference pages in docs/ runs as a reader would run
// it, so that a page cannot drift from the system: a ```js block through the
// shell, a ```cpp block as the program the build makes of it (see
// test/CMakeLists.txt), each in a fresh folder, and an ```output block right
// after either is what it must print. A sample that names the sync server at
// 127.0.0.1:9080 gets a sync test server accepting the token "secret-token",
// its port put in place of 9080 (a C++ sample gets the port as its argument);
// only such a sample may print on stderr, where the sync client logs.
// The query examples of the tables of queries.md run on its first sample's data.

#include "test/support/shell_bundle_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace test_docs_samples {

namespace fs = std::filesystem;
using ombix::test::BundleRun;
using ombix::test::ShellTempDir;

struct Block {
    std::string language;
    std::string code;
    size_t line; // of the opening fence
    std::optional<std::string> output;
};

std::string read_page(const fs::path& name)
{
    std::ifstream in(fs::path(OMBIX_DOCS_DIR) / name);
    EXPECT_TRUE(in) << "no page " << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The fenced blocks of a page; an "output" block belongs to the block before it.
std::vector<Block> blocks_of(const std::string& text)
{
    std::vector<Block> blocks;
    const std::vector<std::string> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("```", 0) != 0)
            continue;
        Block block{lines[i].substr(3), "", i + 1, std::nullopt};
        for (++i; i < lines.size() && lines[i] != "```"; ++i)
            block.code += lines[i] + "\n";
        if (block.language == "output") {
            if (!blocks.empty())
                blocks.back().output = block.code;
            continue;
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// The code spans of the last column of every table whose last heading is "example".
std::vector<std::string> table_examples(const std::string& text)
{
    std::vector<std::string> examples;
    bool in_example_table = false;
    for (const std::string& line : lines_of(text)) {
        if (line.rfind("|", 0) != 0) {
            in_example_table = false;
            continue;
        }
        // Cells are split at pipes that are not escaped.
        std::vector<std::string> cells(1);
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|')
                cells.back() += line[++i];
            else if (line[i] == '|')
                cells.emplace_back();
            else
                cells.back() += line[i];
        }
        cells.pop_back(); // after the closing pipe
        const std::string last = cells.empty() ? "" : cells.back();
        if (last == " example ") {
            in_example_table = true;
            continue;
        }
        if (!in_example_table || last.find("---") != std::string::npos)
            continue;
        for (size_t open = last.find('`'); open != std::string::npos; open = last.find('`', open)) {
            const size_t close = last.find('`', open + 1);
            if (close == std::string::npos)
                break;
            examples.push_back(last.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return examples;
}

bool needs_server(const std::string& code)
{
    return code.find("127.0.0.1:9080") != std::string::npos;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A sync test server for one sample, when it needs one.
struct Server {
    ShellTempDir dir;
    std::unique_ptr<ombix::test::TestServerProcess> process;
    explicit Server(bool wanted)
    {
        if (!wanted)
            return;
        std::ofstream(dir.path / "tokens.txt") << "secret-token\n";
        process = std::make_unique<ombix::test::TestServerProcess>(OMBIX_SYNC_TEST_SERVER_PATH,
                                                                  dir.path / "tokens.txt");
    }
    std::string port() const
    {
        return process ? std::to_string(process->port()) : "";
    }
};

// A sample prints nothing on stderr, except that the sync client logs its
// connections there.
void check_run(const Block& block, const BundleRun& r)
{
    EXPECT_EQ(r.status, 0) << r.err;
    if (!needs_server(block.code)) {
        EXPECT_EQ(r.err, "");
    }
    if (block.output) {
        EXPECT_EQ(r.out, *block.output);
    }
}

void run_samples(const std::string& page)
{
    const std::vector<Block> blocks = blocks_of(read_page(page));
    size_t cpp_index = 0;
    for (const Block& block : blocks) {
        SCOPED_TRACE(page + ":" + std::to_string(block.line));
        Server server(needs_server(block.code));
        if (server.process) {
            ASSERT_NE(server.process->port(), 0u);
        }
        ShellTempDir dir;
        if (block.language == "js") {
            const std::string code = replace_all(block.code, "127.0.0.1:9080", "127.0.0.1:" + server.port());
            check_run(block, ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, code));
        }
        else if (block.language == "cpp") {
            const fs::path program = fs::path(OMBIX_DOCS_SAMPLES_DIR) /
                                     ("docs_sample_" + fs::path(page).stem().string() + "_" +
                                      std::to_string(cpp_index++));
            ASSERT_TRUE(fs::exists(program)) << program;
            const std::string command = "cd '" + dir.path.string() + "' && timeout 60 '" + program.string() + "' " +
                                        server.port() + " >stdout.txt 2>stderr.txt";
            const int raw = std::system(command.c_str());
            check_run(block, {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                              ombix::test::read_text_file(dir.path / "stdout.txt"),
                              ombix::test::read_text_file(dir.path / "stderr.txt")});
        }
    }
}

TEST(DocsSamples, JavaScriptApi)
{
    run_samples("javascript.md");
}

TEST(DocsSamples, QueryLanguage)
{
    run_samples("queries.md");
}

TEST(DocsSamples, Sync)
{
    run_samples("sync.md");
}

TEST(DocsSamples, ObjectStore)
{
    run_samples("object-store.md");
}

// The README's synchronised program, run as it says: in two folders one after
// the other, against one server; the second run downloads the first one's task.
TEST(DocsSamples, TheReadmeSynchronisedProgram)
{
    const std::vector<Block> blocks = blocks_of(read_page("../README.md"));
    const Block* program = nullptr;
    for (const Block& block : blocks)
        if (block.language == "js" && needs_server(block.code))
            program = &block;
    ASSERT_TRUE(program);
    Server server(true);
    ASSERT_NE(server.process->port(), 0u);
    const std::string code = replace_all(program->code, "127.0.0.1:9080", "127.0.0.1:" + server.port());
    const char* const expected[] = {"Task 1\n", "Task 1, Task 2\n"};
    for (const char* out : expected) {
        ShellTempDir dir;
        const BundleRun r = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, code);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out) << r.err;
    }
}

// The same program as the second client of a path that holds megabytes, which
// the server sends in several messages: the download it waits for completes,
// with the first client's task in the database when it is told so.
TEST(DocsSamples, TheReadmeSynchronisedProgramJoinsAPathHoldingMegabytes)
{
    const std::vector<Block> blocks = blocks_of(read_page("../README.md"));
    const Block* program = nullptr;
    for (const Block& block : blocks)
        if (block.language == "js" && needs_server(block.code))
            program = &block;
    ASSERT_TRUE(program);
    struct Shape {
        int count;
        int megabytes;
    };
    for (const Shape shape : {Shape{4, 1}, Shape{1, 8}}) {
        SCOPED_TRACE(std::to_string(shape.count) + " x " + std::to_string(shape.megabytes) + " MB");
        Server server(true);
        ASSERT_NE(server.process->port(), 0u);
        const std::string url = "ombix://127.0.0.1:" + server.port() + "/tasks";
        // The first client: a task and the megabytes, in one transaction.
        const std::string first =
            "const Task = {name: 'Task', properties: {title: 'string'}};\n"
            "const Blob = {name: 'Blob', properties: {data: 'string'}};\n"
            "const user = Ombix.Sync.User.createUser('http://127.0.0.1:" + server.port() +
            "', 'alice', 'secret-token');\n"
            "const db = new Ombix({schema: [Task, Blob], sync: {user, url: '" + url + "'}});\n"
            "db.write(() => {\n"
            "    db.create('Task', {title: 'Task 1'});\n"
            "    for (let i = 0; i < " + std::to_string(shape.count) + "; ++i)\n"
            "        db.create('Blob', {data: String(i).repeat(" + std::to_string(shape.megabytes << 20) + ")});\n"
            "});\n"
            "db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {\n"
            "    if (sent >= total)\n"
            "        db.close();\n"
            "});\n";
        ShellTempDir first_dir;
        const BundleRun wrote = ombix::test::run_bundle(OMBIX_SHELL_PATH, first_dir.path, first, 60);
        ASSERT_EQ(wrote.status, 0) << wrote.err;
        ShellTempDir dir;
        const std::string code = replace_all(program->code, "127.0.0.1:9080", "127.0.0.1:" + server.port());
        const BundleRun r = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, code, 30);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Task 1, Task 2\n") << r.err;
    }
}

// Each example of the query tables runs on the data of the page's first sample.
TEST(DocsSamples, EveryQueryExampleRuns)
{
    const std::string text = read_page("queries.md");
    const std::vector<Block> blocks = blocks_of(text);
    ASSERT_FALSE(blocks.empty());
    const std::vector<std::string> examples = table_examples(text);
    ASSERT_FALSE(examples.empty());
    // The sample ends by closing its handle; the examples run before.
    std::string data = blocks.front().code;
    const std::string close = "db.close();\n";
    ASSERT_EQ(data.substr(data.size() - close.size()), close);
    data.resize(data.size() - close.size());
    std::string bundle = data + "for (const query of [\n";
    for (const std::string& example : examples)
        bundle += "    " + replace_all(replace_all(example, "\\", "\\\\"), "'", "\\'").insert(0, "'") + "',\n";
    bundle += "]) {\n"
              "    try { db.objects('Task').filtered(query, 2).length; }\n"
              "    catch (e) { console.error(query + ': ' + e.message); }\n"
              "}\n" + close;
    ShellTempDir dir;
    const BundleRun r = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, bundle);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, blocks.front().output.value_or(""));
}

} // namespace test_docs_samples
