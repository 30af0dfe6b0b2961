#include "core/util/aes_cryptor.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <random>
#include <unistd.h>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace {

constexpr size_t block = 4096;

// Reference reading of the layout, written from the format description and
// independent of PageCryptor: entry and block offsets, IV, cipher and HMAC.
struct Entry {
    uint32_t iv1;
    std::vector<uint8_t> hmac1;
    uint32_t iv2;
    std::vector<uint8_t> hmac2;
};

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> hmac_sha224(const char* key, const std::vector<uint8_t>& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha224(), key + 32, 32, data.data(), data.size(), md, &len);
    return std::vector<uint8_t>(md, md + len);
}

std::vector<uint8_t> aes_cbc(const char* key, uint32_t iv_counter, uint64_t pos, const std::vector<uint8_t>& in,
                             bool encrypt)
{
    unsigned char iv[16] = {};
    for (int i = 0; i < 4; ++i)
        iv[i] = uint8_t(iv_counter >> (8 * i));
    for (int i = 0; i < 8; ++i)
        iv[4 + i] = uint8_t(pos >> (8 * i));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key), iv,
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(in.size());
    int len = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

class CryptorTest : public ::testing::Test {
protected:
    std::string path;
    int fd = -1;
    char key[64];

    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_aes_XXXXXX";
        fd = ::mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
        for (int i = 0; i < 64; ++i)
            key[i] = char(i * 7 + 1);
    }
    void TearDown() override
    {
        ::close(fd);
        ::unlink(path.c_str());
    }

    std::vector<uint8_t> raw(uint64_t offset, size_t size) const
    {
        std::vector<uint8_t> v(size);
        EXPECT_EQ(::pread(fd, v.data(), size, off_t(offset)), ssize_t(size));
        return v;
    }
    void put_raw(uint64_t offset, const std::vector<uint8_t>& v) const
    {
        ASSERT_EQ(::pwrite(fd, v.data(), v.size(), off_t(offset)), ssize_t(v.size()));
    }
    Entry entry(uint64_t pos) const
    {
        uint64_t off = (pos >> 18) * 266240 + 64 * ((pos >> 12) % 64);
        std::vector<uint8_t> e = raw(off, 64);
        return Entry{le32(&e[0]), {e.begin() + 4, e.begin() + 32}, le32(&e[32]), {e.begin() + 36, e.end()}};
    }
    static uint64_t block_offset(uint64_t pos)
    {
        return pos + (pos >> 18) * 4096 + 4096;
    }
    static std::vector<uint8_t> pattern(uint8_t seed)
    {
        std::vector<uint8_t> v(block);
        for (size_t i = 0; i < block; ++i)
            v[i] = uint8_t(seed * 31 + i * 13);
        return v;
    }
    void write_block(PageCryptor& c, uint64_t pos, const std::vector<uint8_t>& plain)
    {
        c.write(fd, pos, reinterpret_cast<const char*>(plain.data()), block);
    }
    // Result of a read, and the bytes read (0xEE where left untouched).
    std::pair<bool, std::vector<uint8_t>> read_block(PageCryptor& c, uint64_t pos)
    {
        std::vector<uint8_t> out(block, 0xEE);
        bool ok = c.read(fd, pos, reinterpret_cast<char*>(out.data()), block);
        return {ok, out};
    }
};

} // anonymous namespace

TEST(EncryptedSize, Conversions)
{
    struct Case {
        uint64_t data, file;
    };
    const Case cases[] = {
        {0, 4096}, {1, 8192}, {4096, 8192}, {4097, 12288}, {262144, 270336}, {262145, 266240 + 4096 + 4096},
        {2 * 262144, 2 * 266240 + 4096},
    };
    for (const Case& c : cases)
        EXPECT_EQ(data_size_to_encrypted_size(c.data), c.file) << c.data;
    EXPECT_EQ(encrypted_size_to_data_size(0), 0u);
    EXPECT_EQ(encrypted_size_to_data_size(4096), 0u);
    EXPECT_EQ(encrypted_size_to_data_size(8192), 4096u);
    EXPECT_EQ(encrypted_size_to_data_size(270336), 262144u);
    for (uint64_t d = 0; d < 3 * 262144; d += 4096 * 7 + 1) {
        uint64_t rounded = (d + 4095) / 4096 * 4096;
        EXPECT_EQ(encrypted_size_to_data_size(data_size_to_encrypted_size(d)), rounded) << d;
    }
}

TEST_F(CryptorTest, GoldenLayout)
{
    PageCryptor c(key);
    // Block 0, the last block of group 0 and the first of group 1.
    const uint64_t positions[] = {0, 258048, 262144};
    for (uint64_t pos : positions)
        write_block(c, pos, pattern(uint8_t(pos >> 12)));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0); // the descriptor's offset is left alone
    EXPECT_EQ(lseek(fd, 0, SEEK_END), off_t(270336 + 4096));

    const uint64_t expected_offsets[] = {4096, 262144, 270336};
    for (int i = 0; i < 3; ++i) {
        uint64_t pos = positions[i];
        ASSERT_EQ(block_offset(pos), expected_offsets[i]);
        Entry e = entry(pos);
        EXPECT_GE(e.iv1, 1u);
        EXPECT_EQ(e.iv2, 0u);
        std::vector<uint8_t> cipher = raw(expected_offsets[i], block);
        EXPECT_NE(cipher, pattern(uint8_t(pos >> 12)));
        EXPECT_EQ(hmac_sha224(key, cipher), e.hmac1);
        EXPECT_EQ(aes_cbc(key, e.iv1, pos, cipher, false), pattern(uint8_t(pos >> 12)));
    }
    // The IV-table block of group 1 sits after the 64 data blocks of group 0.
    EXPECT_EQ(raw(266240, 4).size(), 4u);
    EXPECT_NE(le32(raw(266240, 4).data()), 0u);

    // A second write keeps the first version as the previous one.
    Entry first = entry(0);
    write_block(c, 0, pattern(99));
    Entry second = entry(0);
    EXPECT_EQ(second.iv2, first.iv1);
    EXPECT_EQ(second.hmac2, first.hmac1);
    EXPECT_NE(second.iv1, first.iv1);
    EXPECT_NE(std::memcmp(second.hmac1.data(), second.hmac2.data(), 4), 0);

    // Data we encrypt ourselves is read back by a fresh cryptor.
    std::vector<uint8_t> plain = pattern(5);
    std::vector<uint8_t> cipher = aes_cbc(key, 7, 4096, plain, true);
    std::vector<uint8_t> e(64, 0);
    e[0] = 7;
    std::vector<uint8_t> mac = hmac_sha224(key, cipher);
    std::copy(mac.begin(), mac.end(), e.begin() + 4);
    put_raw(64, e);
    put_raw(block_offset(4096), cipher);
    PageCryptor fresh(key);
    auto r = read_block(fresh, 4096);
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, plain);
}

TEST_F(CryptorTest, ReadsBackManyBlocks)
{
    std::mt19937 rng(1234);
    PageCryptor c(key);
    std::vector<std::vector<uint8_t>> model(140);
    for (int round = 0; round < 300; ++round) {
        size_t n = rng() % model.size();
        model[n] = pattern(uint8_t(rng()));
        write_block(c, n * block, model[n]);
    }
    PageCryptor fresh(key);
    for (size_t n = 0; n < model.size(); ++n) {
        auto r = read_block(fresh, n * block);
        EXPECT_EQ(r.first, !model[n].empty()) << n;
        if (!model[n].empty()) {
            EXPECT_EQ(r.second, model[n]) << n;
        }
    }
}

TEST_F(CryptorTest, UnwrittenMissingAndReservedBlocksReadAsAbsent)
{
    PageCryptor c(key);
    EXPECT_FALSE(read_block(c, 0).first); // empty file
    write_block(c, 4096, pattern(1));
    auto r = read_block(c, 0); // block 0 exists as a hole, its entry is zero
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, std::vector<uint8_t>(block, 0xEE));
    EXPECT_FALSE(read_block(c, 100 * block).first); // beyond the end

    // A multi-block read stops at the first absent block.
    std::vector<uint8_t> out(3 * block, 0xEE);
    EXPECT_FALSE(c.read(fd, 4096, reinterpret_cast<char*>(out.data()), 3 * block));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + block, pattern(1).begin()));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + block, out.end()), std::vector<uint8_t>(2 * block, 0xEE));

    // Written twice, then the block zeroed (reserved space): absent, no error.
    write_block(c, 4096, pattern(2));
    put_raw(block_offset(4096), std::vector<uint8_t>(block, 0));
    PageCryptor fresh(key);
    EXPECT_FALSE(read_block(fresh, 4096).first);
}

TEST_F(CryptorTest, TamperingAndWrongKeys)
{
    PageCryptor c(key);
    write_block(c, 0, pattern(1));     // once
    write_block(c, 4096, pattern(2));  // twice
    write_block(c, 4096, pattern(3));

    // One flipped ciphertext byte: unauthenticated once-written block reads as
    // absent; a twice-written one fails.
    auto flip = [&](uint64_t pos) {
        put_raw(block_offset(pos) + 100, {uint8_t(raw(block_offset(pos) + 100, 1)[0] ^ 1)});
    };
    flip(0);
    flip(4096);
    {
        PageCryptor fresh(key);
        EXPECT_FALSE(read_block(fresh, 0).first);
        EXPECT_THROW(read_block(fresh, 4096), DecryptionFailed);
        // The entry is left as it was.
        EXPECT_EQ(fresh.iv_table_entry(fd, 4096).iv1, entry(4096).iv1);
    }
    // Restore, then read with keys that differ in the HMAC half and the AES half.
    flip(0);
    flip(4096);
    char wrong_hmac[64];
    std::memcpy(wrong_hmac, key, 64);
    wrong_hmac[63] ^= 1;
    {
        PageCryptor other(wrong_hmac);
        EXPECT_FALSE(read_block(other, 0).first);
        EXPECT_THROW(read_block(other, 4096), DecryptionFailed);
    }
    char wrong_aes[64];
    std::memcpy(wrong_aes, key, 64);
    wrong_aes[0] ^= 1;
    {
        // The HMAC still authenticates, so the block decrypts, to other bytes.
        PageCryptor other(wrong_aes);
        auto r = read_block(other, 4096);
        EXPECT_TRUE(r.first);
        EXPECT_NE(r.second, pattern(3));
    }
    {
        PageCryptor other(wrong_hmac);
        std::string message, path_of_error = "unset";
        try {
            read_block(other, 4096);
        }
        catch (const DecryptionFailed& e) {
            message = e.what();
            path_of_error = e.get_path();
        }
        EXPECT_EQ(message, "Decryption failed");
        EXPECT_EQ(path_of_error, "");
    }
    {
        PageCryptor same(key);
        EXPECT_EQ(read_block(same, 0).second, pattern(1));
        EXPECT_EQ(read_block(same, 4096).second, pattern(3));
    }
}

TEST_F(CryptorTest, InterruptedWriteKeepsPreviousVersion)
{
    PageCryptor c(key);
    write_block(c, 8192, pattern(1));
    write_block(c, 8192, pattern(2));
    Entry v2 = entry(8192);
    std::vector<uint8_t> data_v2 = raw(block_offset(8192), block);
    write_block(c, 8192, pattern(3));
    // The data write of version 3 is lost: its entry is on disk, the block is v2.
    put_raw(block_offset(8192), data_v2);
    Entry torn = entry(8192);
    EXPECT_EQ(torn.iv2, v2.iv1);

    PageCryptor fresh(key);
    auto r = read_block(fresh, 8192);
    ASSERT_TRUE(r.first);
    EXPECT_EQ(r.second, pattern(2));
    // The restored version becomes the previous one of the next write.
    write_block(fresh, 8192, pattern(4));
    Entry next = entry(8192);
    EXPECT_EQ(next.iv2, v2.iv1);
    EXPECT_EQ(next.hmac2, v2.hmac1);
    EXPECT_EQ(read_block(fresh, 8192).second, pattern(4));
}

// Two writes of a block stop between the entry and the block in turn, the
// second by a writer that did not read the block first: the block on disk is
// still the version before both, and stays readable.
TEST_F(CryptorTest, SecondInterruptedWriteKeepsTheVersionOnDisk)
{
    {
        PageCryptor c(key);
        write_block(c, 8192, pattern(1));
        write_block(c, 8192, pattern(2));
    }
    const std::vector<uint8_t> data_v2 = raw(block_offset(8192), block);
    for (uint8_t next : {3, 4}) {
        PageCryptor writer(key);
        write_block(writer, 8192, pattern(next));
        put_raw(block_offset(8192), data_v2); // the block's write is lost
        PageCryptor reader(key);
        auto r = read_block(reader, 8192);
        ASSERT_TRUE(r.first) << int(next);
        EXPECT_EQ(r.second, pattern(2)) << int(next);
    }
    // Written whole at last, the new version reads back.
    PageCryptor writer(key);
    write_block(writer, 8192, pattern(5));
    PageCryptor reader(key);
    EXPECT_EQ(read_block(reader, 8192).second, pattern(5));
}

TEST_F(CryptorTest, CounterSkipsZero)
{
    PageCryptor c(key);
    write_block(c, 0, pattern(1));
    std::vector<uint8_t> max = {0xFF, 0xFF, 0xFF, 0xFF};
    put_raw(0, max);
    PageCryptor fresh(key);
    write_block(fresh, 0, pattern(2));
    Entry e = entry(0);
    EXPECT_EQ(e.iv2, 0xFFFFFFFFu);
    EXPECT_GE(e.iv1, 1u);
    EXPECT_LE(e.iv1, 3u); // 1 unless the HMAC prefixes collided
    EXPECT_EQ(read_block(fresh, 0).second, pattern(2));
}
