// Damages a database file of real size as a disk or a bad copy would, and opens
// each damaged copy in a child process through a read-only group and a session,
// reading everything, querying through the index and committing. Prints one line
// per case that ended other than completed or InvalidDatabase (a crash, a hang,
// another error) and a count per damage kind: a repeatable hunt, too long for the
// test suites.
//
//   damage_hunt DIR ROWS CASES SEED [encrypted] [long]
//
// `long` stores strings past what a leaf keeps inline.

#include "core/alloc/alloc_slab.hpp"
#include "core/util/file.hpp"
#include "test/support/damage_test_util.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ombix;

namespace {

// Fixed, so that the key the file is made with also opens every damaged copy.
const char key_bytes[64] = {7, 1, 7, 1, 3, 5, 8, 13, 21, 34, 55, 89};

std::string read_file(const std::string& path)
{
    // Opened without a key: for an encrypted database this returns the bytes as stored, so the
    // damage hits the ciphertext.
    util::File f(path);
    std::string out(size_t(f.get_size()), '\0');
    f.read(&out[0], out.size());
    return out;
}

void write_file(const std::string& path, const std::string& image)
{
    // Removing the old file first keeps a shorter image from ending in the tail of a longer one.
    // The lock file goes too, as an earlier child may have died while using it.
    util::File::remove_if_exists(path);
    util::File::remove_if_exists(path + ".lock");
    util::File f(path, util::File::access_ReadWrite, util::File::create_Auto);
    f.write(image.data(), image.size());
}

// A file as an application leaves it: the rows, then commits that change some
// and free the nodes they replace.
void make_file(const std::string& path, size_t rows, bool long_strings, const char* key)
{
    SharedGroup::OpenOptions options;
    options.encryption_key = key;
    SharedGroup sg(path, false, options);
    test_damage::fill_seed(sg.begin_write(), rows, long_strings);
    sg.commit();
    for (int round = 0; round < 3; ++round) {
        Group& g = sg.begin_write();
        TableRef a = g.get_table_by_name("a");
        // The start moves with the round, so the rounds touch different rows: 0, 97, 194, then 1,
        // 98, 195, then 2, 99, 196. Round 0 writes "changed 0" in all of its rows.
        for (size_t r = size_t(round); r < a->size(); r += 97)
            a->set_string(4, r, "changed " + std::to_string(r * round));
        {
            LinkViewRef list = a->get_linklist(10, size_t(round));
            list->insert(list->size(), 2);
        }
        sg.commit();
    }
}

// The order here is also the order of the printed counts, which are kept in a map keyed by
// outcome.
enum class Outcome { completed, invalid_database, decryption_failed, other_error, crashed, hung };

const char* name_of(Outcome o)
{
    switch (o) {
        case Outcome::completed: return "completed";
        case Outcome::invalid_database: return "InvalidDatabase";
        case Outcome::decryption_failed: return "DecryptionFailed";
        case Outcome::other_error: return "other error";
        case Outcome::crashed: return "CRASHED";
        case Outcome::hung: return "HUNG";
    }
    return "?";
}

constexpr unsigned timeout_seconds = 120;

// Runs `f` in a child; an exception's text goes to `message`.
Outcome in_child(const std::function<void()>& f, std::string& message)
{
    // The child reports its outcome through its exit code and any exception text through this
    // pipe. A crash or hang takes down only the child, and the hunt goes on.
    int fds[2];
    if (::pipe(fds) != 0)
        return Outcome::crashed;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(timeout_seconds);
        // Codes 0 to 3 are decoded by the switch at the end; any other counts as crashed. The
        // child leaves through _exit, so output still buffered by the parent at the fork is not
        // printed twice.
        int rc = 0;
        std::string text;
        try {
            f();
        }
        catch (const InvalidDatabase&) {
            rc = 1;
        }
        catch (const util::DecryptionFailed&) {
            rc = 2;
        }
        catch (const std::exception& e) {
            // An exception of a type not derived from std::exception is not caught at all: it
            // aborts the child, which then counts as crashed.
            rc = 3;
            text = e.what();
        }
        if (!text.empty() && ::write(fds[1], text.data(), text.size()) < 0)
            rc = 4;
        ::_exit(rc);
    }
    ::close(fds[1]);
    char buf[512];
    ssize_t n;
    // Read to the end before waiting: a child with more text than the pipe holds would block in
    // write while the parent waited for it. The end is seen only because the parent has closed its
    // own writing end.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        message.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child installs no handler for the alarm, so running out of time kills it with SIGALRM,
    // which tells a hang from a crash.
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? Outcome::hung : Outcome::crashed;
    switch (WEXITSTATUS(status)) {
        case 0: return Outcome::completed;
        case 1: return Outcome::invalid_database;
        case 2: return Outcome::decryption_failed;
        case 3: return Outcome::other_error;
        default: return Outcome::crashed;
    }
}

struct Damage {
    const char* kind;
    // Takes the intact image and returns a damaged copy, so damage never adds up from case to
    // case.
    std::function<std::string(const std::string&, std::mt19937_64&)> apply;
};

// The page kinds pick among the whole pages of the image, so it must hold at least one; a partial
// page at the end is left alone.
constexpr size_t page = 4096;

std::vector<Damage> damages()
{
    return {
        {"bit", [](const std::string& s, std::mt19937_64& r) {
             std::string out = s;
             // Flipping with xor always changes the byte, whatever it held.
             out[r() % s.size()] ^= char(1 << (r() % 8));
             return out;
         }},
        {"page zeroed", [](const std::string& s, std::mt19937_64& r) {
             std::string out = s;
             // In an image of 10 pages, a draw of 27 picks page 7, bytes 28672 to 32767.
             const size_t at = (r() % (s.size() / page)) * page;
             std::fill(out.begin() + at, out.begin() + at + page, '\0');
             return out;
         }},
        {"page copied", [](const std::string& s, std::mt19937_64& r) {
             std::string out = s;
             const size_t pages = s.size() / page;
             const size_t to = (r() % pages) * page;
             // May equal the target, which leaves the image as it was; such a case should simply
             // complete.
             const size_t from = (r() % pages) * page;
             out.replace(to, page, s, from, page);
             return out;
         }},
        {"truncated", [](const std::string& s, std::mt19937_64& r) { return s.substr(0, 1 + r() % (s.size() - 1)); }},
        {"top ref", [](const std::string& s, std::mt19937_64& r) {
             // The slot the header's last byte selects, to any 8-aligned place in the file.
             std::string out = s;
             const uint64_t ref = (r() % (s.size() / 8)) * 8;
             // The low bit of byte 23 picks the slot at offset 0 or 8: an odd value there puts the
             // new ref in bytes 8 to 15.
             std::memcpy(&out[(s[23] & 1) * 8], &ref, 8);
             return out;
         }},
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: damage_hunt DIR ROWS CASES SEED [encrypted] [long]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const size_t rows = std::stoul(argv[2]);
    const int cases = std::stoi(argv[3]);
    const uint64_t seed = std::stoull(argv[4]);
    const char* key = nullptr;
    bool long_strings = false;
    // Each word only switches its option on, so the order does not matter, and unknown words are
    // ignored.
    for (int i = 5; i < argc; ++i) {
        key = std::string(argv[i]) == "encrypted" ? key_bytes : key;
        long_strings = long_strings || std::string(argv[i]) == "long";
    }
    const std::string made = dir + "/made.ombix";
    const std::string path = dir + "/db.ombix";
    // Leftovers of an earlier run would otherwise be opened and filled further.
    util::File::remove_if_exists(made);
    util::File::remove_if_exists(made + ".lock");
    make_file(made, rows, long_strings, key);
    // The session that made the file was closed when make_file returned, so the image is read at
    // rest.
    const std::string image = read_file(made);
    std::printf("file of %zu rows: %zu bytes%s\n", rows, image.size(), key ? ", encrypted" : "");

    // One generator serves all kinds in turn, so the same arguments repeat the same damage, but
    // another number of cases also changes what the later kinds draw.
    std::mt19937_64 rng(seed);
    int bad = 0;
    for (const Damage& d : damages()) {
        // A plain ref written over ciphertext would not decrypt to that ref.
        if (key && std::string(d.kind) == "top ref")
            continue;
        std::map<Outcome, int> counts;
        for (int i = 0; i < cases; ++i) {
            const std::string damaged = d.apply(image, rng);
            std::string message;
            const Outcome read = in_child(
                [&] {
                    write_file(path, damaged);
                    Group g(path, key);
                    test_damage::exercise(g);
                },
                message);
            const Outcome shared = in_child(
                [&] {
                    // Written afresh, because each child must start from the damaged image
                    // whatever the one before did to the file. Writing inside the child also turns
                    // a failed write into a reported outcome.
                    write_file(path, damaged);
                    test_damage::exercise_shared(path, key);
                },
                message);
            // Each case counts twice, once for each way of opening, so the counts of a kind add up
            // to 2 * CASES.
            ++counts[read];
            ++counts[shared];
            for (Outcome o : {read, shared}) {
                // Failing to decrypt is a proper answer to damage only when the file is encrypted.
                if (o != Outcome::completed && o != Outcome::invalid_database &&
                    !(key && o == Outcome::decryption_failed)) {
                    ++bad;
                    std::printf("  %s case %d: %s %s\n", d.kind, i, name_of(o), message.c_str());
                    // Keeps the image for a closer look. If both ways of opening fail, the same
                    // bytes are written twice under one name.
                    write_file(dir + "/bad_" + std::string(d.kind) + "_" + std::to_string(i) + ".ombix", damaged);
                }
            }
            // Shows finds as they come, since a run can take long.
            std::fflush(stdout);
        }
        std::printf("%-12s", d.kind);
        for (const auto& c : counts)
            std::printf("  %s %d", name_of(c.first), c.second);
        std::printf("\n");
        std::fflush(stdout);
    }
    // Lets a script tell a find (1) from wrong usage (2).
    return bad == 0 ? 0 : 1;
}
