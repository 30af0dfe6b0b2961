/*
 * Checks encrypted files and the memory mappings laid over them, with plain mappings for
 * comparison. Data lives decrypted in a mapping and reaches the disk through a flush, a sync or
 * the release of the mapping; stored_page then reads it back on a descriptor of its own. Mappings
 * of one file share a record, and mark_range_written, called under mapping_mutex, makes the other
 * copies of a page stale until they are decrypted again. The usual order is therefore decrypt,
 * change, mark. The randomised cases compare the result with a byte vector as a model.
 */
#include "core/util/file_mapper.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace {

// The sizes and offsets expected below are worked out for data pages of this size.
constexpr size_t page = 4096;

// The reader's own descriptor is among those counted, so only the difference between two calls
// means anything.
size_t open_descriptor_count()
{
    size_t n = 0;
    DirReader reader("/proc/self/fd", false);
    std::string name;
    while (reader.next(name))
        ++n;
    return n;
}

class MapperTest : public ::testing::Test {
protected:
    std::string path;
    // SetUp gives each byte a different value, from 200 downwards.
    char key[64];

    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_map_XXXXXX";
        int fd = ::mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path = tmpl;
        for (int i = 0; i < 64; ++i)
            key[i] = char(200 - i);
    }
    void TearDown() override
    {
        ::unlink(path.c_str());
    }
    // Passing no key means the fixture's key. The key is set before the handle is given out, so
    // callers never touch the file without one.
    File open_keyed(const char* k = nullptr) const
    {
        File f(path, File::access_ReadWrite, File::create_Auto);
        f.set_encryption_key(k ? k : key);
        return f;
    }
    // The size of the file as stored, the IV table included. File::get_size() gives the size of
    // the data instead.
    uint64_t disk_size() const
    {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return uint64_t(st.st_size);
    }
};

// Reads the data of an encrypted file page from disk through a separate
// descriptor, independent of the process's mappings.
std::vector<char> stored_page(const std::string& path, const char* key, size_t n)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // A new cryptor reads the IVs from disk, so nothing remembered by the process's mappings can
    // hide a page that was not written.
    PageCryptor c(key);
    // Stays zero for a page that was never written, which some callers expect. The offset below
    // counts data bytes, not the place in the stored file.
    std::vector<char> out(page, 0);
    c.read(fd, n * page, out.data(), page);
    ::close(fd);
    return out;
}

} // anonymous namespace

TEST_F(MapperTest, EncryptedReadWriteLikePlainFile)
{
    File f = open_keyed();
    EXPECT_EQ(f.get_size(), 0u);
    const char data[] = "0123456789";
    // Position 5000 lies in the second page, 4096 to 8191, so ten bytes written there make the
    // data two pages long.
    f.seek(5000);
    f.write(data, 10);
    char buf[10] = {};
    f.seek(5000);
    EXPECT_EQ(f.read(buf, 10), 10u);
    EXPECT_EQ(std::memcmp(buf, data, 10), 0);
    EXPECT_EQ(f.get_size(), 8192u); // whole data pages
    EXPECT_EQ(disk_size(), 12288u); // IV table + 2 blocks

    // The bytes before the write read as zeros; a read past the end returns
    // only what is there.
    std::vector<char> all(20000, 'x');
    f.seek(0);
    EXPECT_EQ(f.read(all.data(), all.size()), 8192u);
    EXPECT_EQ(all[0], 0);
    EXPECT_EQ(std::memcmp(all.data() + 5000, data, 10), 0);
    EXPECT_EQ(all[8192], 'x');
    EXPECT_EQ(f.read(all.data(), 10), 0u); // at the end

    // Another handle with the same key sees the data.
    File g = open_keyed();
    g.seek(5003);
    EXPECT_EQ(g.read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "345");

    // One byte still needs a whole data page: 4096 bytes of data, and 8192 on disk with the IV
    // table.
    f.resize(1);
    EXPECT_EQ(disk_size(), 8192u);
    EXPECT_EQ(f.get_size(), 4096u);

    f.prealloc(300000);
    EXPECT_EQ(disk_size(), data_size_to_encrypted_size(300000));
    // 300000 bytes need 73.2 pages, rounded up to 74, and 74 * 4096 = 303104.
    EXPECT_EQ(f.get_size(), 303104u);
    f.prealloc(100); // already big enough
    EXPECT_EQ(disk_size(), data_size_to_encrypted_size(300000));
    // Reserved space reads as zeros, not as a failure.
    f.seek(200000);
    EXPECT_EQ(f.read(buf, 10), 10u);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(MapperTest, EncryptedRandomWritesMatchModel)
{
    unsigned seed = unsigned(ombix::test::test_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<char> model;
    {
        File f = open_keyed();
        for (int i = 0; i < 60; ++i) {
            size_t pos = rng() % 300000;
            size_t len = 1 + rng() % 9000;
            std::vector<char> chunk(len);
            for (char& c : chunk)
                c = char(rng());
            f.seek(pos);
            f.write(chunk.data(), len);
            // A write past the end leaves a gap, which the model fills with zeros as the file is
            // expected to.
            if (model.size() < pos + len)
                model.resize(pos + len, 0);
            std::copy(chunk.begin(), chunk.end(), model.begin() + long(pos));
        }
    }
    // A new handle, so all the data has to come back from what was stored.
    File f = open_keyed();
    uint64_t size = f.get_size();
    // The data ends on a page boundary. A model of 300001 bytes gives 74 pages, that is 303104;
    // the rest must read as zeros.
    ASSERT_EQ(size, (model.size() + page - 1) / page * page);
    std::vector<char> back(size);
    EXPECT_EQ(f.read(back.data(), back.size()), size);
    model.resize(size, 0);
    EXPECT_EQ(back, model);
}

TEST_F(MapperTest, WrongKeyIsRefused)
{
    {
        File f = open_keyed();
        std::vector<char> data(page, 'a');
        f.write(data.data(), page);
        f.seek(0);
        f.write(data.data(), page); // twice: both versions on record
    }
    char wrong[64];
    std::memcpy(wrong, key, 64);
    // A single changed bit in the later part of the key has to be enough for the refusal.
    wrong[40] ^= 0x10;
    File g = open_keyed(wrong);
    char buf[16];
    EXPECT_THROW(g.read(buf, sizeof buf), DecryptionFailed);
}

TEST_F(MapperTest, EncryptedWriteToFullDiskIsReported)
{
    if (!File::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    File f("/dev/full", File::access_ReadWrite, File::create_Never);
    f.set_encryption_key(key);
    char data[10] = {1};
    EXPECT_THROW(f.write(data, sizeof data), OutOfDiskSpace);

    // A failed fsync of an encrypted mapping reaches the caller too.
    File::Map<char> m(f, File::access_ReadWrite, page);
    try {
        m.sync();
        ADD_FAILURE() << "fsync of /dev/full succeeded";
    }
    catch (const std::runtime_error& e) {
        // rfind with position 0 only matches at the start, so this compares the beginning of the
        // message and leaves the system's text open.
        EXPECT_EQ(std::string(e.what()).rfind("fsync() failed: ", 0), 0u) << e.what();
    }
}

TEST_F(MapperTest, RegistrationChecksFileSize)
{
    File f = open_keyed();
    EncryptedMapping* m = nullptr;
    // An empty file has no pages to check yet, so it can be mapped. The call also hands back the
    // encrypted mapping through m.
    void* addr = f.map(File::access_ReadOnly, page, m); // empty file
    EXPECT_NE(m, nullptr);
    File::unmap(addr, page);

    // 100 bytes are not a whole number of blocks, so this cannot be an encrypted file.
    std::vector<char> junk(100, 'j');
    File::write_fd(::open(path.c_str(), O_WRONLY), junk.data(), junk.size());
    size_t fds = open_descriptor_count();
    // The size is checked while the mapping is being registered. The failure has to release the
    // duplicate descriptor taken for it, which the count below would show.
    EXPECT_THROW(f.map(File::access_ReadOnly, page, m), DecryptionFailed);
    EXPECT_EQ(open_descriptor_count(), fds); // nothing stays registered
}

TEST_F(MapperTest, MappingsOfOneFileShareRecordAndStayCoherent)
{
    File f = open_keyed();
    f.resize(4 * page);
    // Taken with f already open, so that later differences come from the mappings alone.
    size_t base_fds = open_descriptor_count();

    File::Map<char> whole(f, File::access_ReadOnly, 4 * page);
    EXPECT_EQ(open_descriptor_count(), base_fds + 1); // one duplicate descriptor
    // Only 24 bytes, but they lie in page 0, which the other mapping holds as well.
    File::Map<char> header(f, File::access_ReadWrite, 24);
    EXPECT_EQ(open_descriptor_count(), base_fds + 1); // shared
    ASSERT_NE(whole.get_encrypted_mapping(), nullptr);
    // The addresses are compared: both mappings must refer to the same record, not to equal ones.
    EXPECT_EQ(&whole.get_encrypted_mapping()->get_file(), &header.get_encrypted_mapping()->get_file());

    whole.decrypt_for_read(0, 4 * page);
    header.decrypt_for_read(0, 24);
    std::strcpy(header.get_addr(), "new header");
    {
        // The mutex guards the page states that all mappings of the file share, so marking is done
        // while holding it.
        std::lock_guard<std::mutex> lock(mapping_mutex());
        mark_range_written(header.get_encrypted_mapping(), header.get_addr(), 24);
    }
    // Only the page that was written becomes stale in the other mapping; page 1 is still good
    // there.
    EXPECT_FALSE(whole.get_encrypted_mapping()->is_up_to_date(0));
    EXPECT_TRUE(whole.get_encrypted_mapping()->is_up_to_date(1));
    uint64_t size_before = disk_size();
    whole.decrypt_for_read(0, 24);
    EXPECT_STREQ(whole.get_addr(), "new header"); // copied from the writer's memory
    EXPECT_EQ(disk_size(), size_before);
    EXPECT_EQ(stored_page(path, key, 0), std::vector<char>(page, 0)); // not written back yet

    header.unmap();
    EXPECT_EQ(header.get_size(), 24u);
    EXPECT_FALSE(header.is_attached());
    EXPECT_EQ(header.get_encrypted_mapping(), nullptr);
    EXPECT_STREQ(stored_page(path, key, 0).data(), "new header"); // written back on release
    EXPECT_EQ(open_descriptor_count(), base_fds + 1);
    // The last mapping of the file takes the shared descriptor with it.
    whole.unmap();
    EXPECT_EQ(open_descriptor_count(), base_fds);
}

TEST_F(MapperTest, TwoWritersAgreeWithModel)
{
    unsigned seed = unsigned(ombix::test::test_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const size_t size = 12 * page;
    File f = open_keyed();
    f.resize(size);
    File::Map<char> a(f, File::access_ReadWrite, size);
    // Offset 0 in this mapping is byte 16384 of the file, which is why the model is addressed with
    // a base of four pages.
    File::Map<char> b(f, File::access_ReadWrite, 8 * page, 0, 4 * page); // file pages 4..11
    std::vector<char> model(size, 0);

    for (int step = 0; step < 400; ++step) {
        bool through_a = rng() % 2;
        File::Map<char>& m = through_a ? a : b;
        size_t base = through_a ? 0 : 4 * page;
        size_t span = m.get_size();
        size_t off = rng() % span;
        // Between 1 and two pages, but never past the end of the mapping. off is below span, so
        // the divisor is at least 1.
        size_t len = 1 + rng() % std::min<size_t>(span - off, 2 * page);
        if (rng() % 3 == 0) {
            m.decrypt_for_read(off, len);
            ASSERT_EQ(std::memcmp(m.get_addr() + off, model.data() + base + off, len), 0) << step;
            continue;
        }
        // Needed before a write too: a write may cover only part of a page, and the rest must be
        // current, because the whole page is later stored.
        m.decrypt_for_read(off, len);
        for (size_t i = 0; i < len; ++i) {
            char c = char(rng());
            m.get_addr()[off + i] = c;
            model[base + off + i] = c;
        }
        // Held to the end of the round, so the flush below runs under it as well.
        std::lock_guard<std::mutex> lock(mapping_mutex());
        mark_range_written(m.get_encrypted_mapping(), m.get_addr() + off, len);
        if (rng() % 20 == 0) {
            // The other writer's dirty pages reach the file at every change of a page both hold.
            m.get_encrypted_mapping()->flush();
        }
    }
    // Write both back without reading first (a read would refresh a stale
    // copy): no mapping may hold an outdated dirty page, whatever the order.
    {
        std::lock_guard<std::mutex> lock(mapping_mutex());
        bool a_first = rng() % 2;
        (a_first ? a : b).get_encrypted_mapping()->flush();
        (a_first ? b : a).get_encrypted_mapping()->flush();
    }
    // Read from disk and not through a mapping, so a stale page flushed last would be found here.
    for (size_t p = 0; p < 12; ++p)
        EXPECT_EQ(stored_page(path, key, p), std::vector<char>(model.begin() + long(p * page),
                                                                model.begin() + long((p + 1) * page)))
            << p;
    a.decrypt_for_read(0, size);
    EXPECT_EQ(std::vector<char>(a.get_addr(), a.get_addr() + size), model);
    b.decrypt_for_read(0, 8 * page);
    EXPECT_EQ(std::vector<char>(b.get_addr(), b.get_addr() + 8 * page),
              std::vector<char>(model.begin() + 4 * page, model.end()));
}

TEST_F(MapperTest, WriteOverOtherMappingsDirtyPageFlushesIt)
{
    File f = open_keyed();
    f.resize(3 * page);
    File::Map<char> a(f, File::access_ReadWrite, 3 * page);
    File::Map<char> b(f, File::access_ReadWrite, 3 * page);
    a.decrypt_for_read(0, 3 * page);
    b.decrypt_for_read(0, 3 * page);
    // Taken after the two reads above, because decrypting stale pages takes this mutex itself and
    // it is not recursive.
    std::lock_guard<std::mutex> lock(mapping_mutex());
    a.get_addr()[0] = 'A';
    a.get_addr()[2 * page] = 'C';
    mark_range_written(a.get_encrypted_mapping(), a.get_addr(), 1);
    mark_range_written(a.get_encrypted_mapping(), a.get_addr() + 2 * page, 1);
    EXPECT_EQ(stored_page(path, key, 2)[0], 0);
    // Page 0 is dirty in a at this point. Before b may take it over, the change in a has to reach
    // the disk.
    mark_range_written(b.get_encrypted_mapping(), b.get_addr() + 10, 1);
    // a wrote back all its dirty pages, not only page 0.
    EXPECT_EQ(stored_page(path, key, 0)[0], 'A');
    EXPECT_EQ(stored_page(path, key, 2)[0], 'C');
    EXPECT_FALSE(a.get_encrypted_mapping()->is_dirty(0));
    // The copy in a is written but stale, and b now holds the page as dirty: only one mapping at a
    // time has unsaved changes to a page.
    EXPECT_FALSE(a.get_encrypted_mapping()->is_up_to_date(0));
    EXPECT_TRUE(b.get_encrypted_mapping()->is_dirty(0));
}

TEST_F(MapperTest, SyncRemapAndLazyLock)
{
    File f = open_keyed();
    f.resize(2 * page);
    File::Map<char> m(f, File::access_ReadWrite, 2 * page);

    // Handed over unlocked. The read barrier takes it only when it finds a stale page and leaves
    // it held for the caller.
    MappingLock lock(mapping_mutex(), std::defer_lock);
    decrypt_range_for_read(m.get_encrypted_mapping(), m.get_addr(), 2 * page, lock);
    EXPECT_TRUE(lock.owns_lock()); // stale pages took the lock
    lock.unlock();
    // From byte 100 on, one page of length touches pages 0 and 1, and both were decrypted by the
    // call before.
    decrypt_range_for_read(m.get_encrypted_mapping(), m.get_addr() + 100, page, lock);
    EXPECT_FALSE(lock.owns_lock()); // up to date: no lock

    // The size function reads the size from the (decrypted) header.
    m.get_addr()[0] = 'Z';
    size_t seen = 0;
    // The lambda below captures nothing, so it reaches seen through a static, which needs no
    // capture.
    static size_t* seen_ptr;
    seen_ptr = &seen;
    // Two steps: the single byte asked for is made readable first, then the function is called on
    // it to learn the full size, here both pages.
    decrypt_range_for_read(m.get_encrypted_mapping(), m.get_addr(), 1, lock, [](const char* p) -> size_t {
        *seen_ptr = size_t(p[0]);
        return 2 * page;
    });
    EXPECT_EQ(seen, size_t('Z'));

    std::strcpy(m.get_addr() + page, "synced");
    {
        std::lock_guard<std::mutex> g(mapping_mutex());
        // Seven bytes: the six letters and the terminating zero.
        mark_range_written(m.get_encrypted_mapping(), m.get_addr() + page, 7);
    }
    m.sync();
    EXPECT_STREQ(stored_page(path, key, 1).data(), "synced");
    EXPECT_FALSE(m.get_encrypted_mapping()->is_dirty(1));

    // Same page-rounded size: same memory.
    char* before = m.get_addr();
    // 2 * 4096 - 10 = 8182 rounds up to the two pages already mapped.
    m.remap(f, File::access_ReadWrite, 2 * page - 10);
    EXPECT_EQ(m.get_addr(), before);
    // Larger: new memory, dirty pages written back first, contents re-read.
    std::strcpy(m.get_addr(), "dirty");
    {
        std::lock_guard<std::mutex> g(mapping_mutex());
        mark_range_written(m.get_encrypted_mapping(), m.get_addr(), 6);
    }
    // The file has two pages and the mapping now four. Were the dirty page not written back first,
    // its text would be lost with the old memory.
    m.remap(f, File::access_ReadWrite, 4 * page);
    EXPECT_EQ(m.get_size(), 4 * page);
    m.decrypt_for_read(0, 4 * page);
    EXPECT_STREQ(m.get_addr(), "dirty");
    EXPECT_STREQ(m.get_addr() + page, "synced");
    EXPECT_EQ(m.get_addr()[3 * page], 0); // beyond the end of the file: left as zeros
}

TEST_F(MapperTest, PlainMappings)
{
    File f(path, File::access_ReadWrite, File::create_Auto);
    f.resize(2 * page);
    File::Map<char> m(f, File::access_ReadWrite, 2 * page);
    EXPECT_EQ(m.get_encrypted_mapping(), nullptr);
    std::strcpy(m.get_addr(), "plain");
    m.decrypt_for_read(0, 10); // no-op
    m.sync();
    char buf[6] = {};
    // The store is visible to an ordinary read through the same handle, whose position is still 0.
    // Six bytes include the terminating zero.
    EXPECT_EQ(f.read(buf, 6), 6u);
    EXPECT_STREQ(buf, "plain");

    f.resize(3 * page);
    m.remap(f, File::access_ReadWrite, 3 * page);
    EXPECT_STREQ(m.get_addr(), "plain");
    m.get_addr()[2 * page] = 'x';
    m.unmap();
    EXPECT_FALSE(m.is_attached());
    // The size is kept after the release; is_attached() is what tells whether there is memory
    // behind it.
    EXPECT_EQ(m.get_size(), 3 * page);
    f.seek(2 * page);
    EXPECT_EQ(f.read(buf, 1), 1u);
    EXPECT_EQ(buf[0], 'x');

    EXPECT_THROW(map_file_range_plain(-1, page, File::access_ReadOnly, 0), std::runtime_error);
    // 2^62 bytes are more than a process can address, so the request fails however much memory is
    // free, and with an exception type of its own.
    EXPECT_THROW(map_anonymous(size_t(1) << 62), AddressSpaceExhausted);
}

TEST_F(MapperTest, ConcurrentReadBarriers)
{
    const size_t size = 64 * page;
    {
        File f = open_keyed();
        std::vector<char> data(size);
        // Page p holds p + 1 throughout, so 1 to 64: never zero, which is what a page not yet
        // decrypted would show.
        for (size_t i = 0; i < size; ++i)
            data[i] = char(i / page + 1);
        f.write(data.data(), size);
    }
    File f = open_keyed();
    // A new mapping with no page decrypted, so the threads meet stale pages and compete to fill
    // them.
    File::Map<char> m(f, File::access_ReadOnly, size);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < 64; ++i) {
                // 7 and 64 have no common factor, so each thread visits all 64 pages once. They
                // start 13 pages apart, at 0, 13, 26 and 39, and reach the same pages at different
                // times.
                size_t p = (i * 7 + size_t(t) * 13) % 64;
                m.decrypt_for_read(p * page, page);
                // The byte is read without a lock: once the barrier has returned, the page must be
                // complete, whichever thread decrypted it.
                if (m.get_addr()[p * page + 100] != char(p + 1))
                    ++bad;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}
