#include "core/util/aes_cryptor.hpp"

#include "core/util/assert.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

// IV-table entries are written as they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the encrypted layout is little-endian");

namespace ombix {

namespace {

constexpr uint64_t group_data_size = 64 * encryption_block_size; // 262144
constexpr uint64_t group_file_size = 65 * encryption_block_size; // 266240

uint64_t data_block_offset(uint64_t pos) noexcept
{
    return pos + (pos >> 18) * encryption_block_size + encryption_block_size;
}

uint64_t iv_table_offset(uint64_t pos) noexcept
{
    return (pos >> 18) * group_file_size + ((pos >> 6) & 4032);
}

// Positioned I/O leaves the descriptor's offset alone. The mapper's
// descriptor is a dup of the caller's and shares its offset, so a
// seek-and-restore here could move the caller's position under its feet.
size_t read_at(int fd, uint64_t offset, void* data, size_t size)
{
    size_t total = 0;
    while (total < size) {
        ssize_t r = ::pread(fd, static_cast<char*>(data) + total, size - total, off_t(offset + total));
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR) // interrupted by a signal before reading anything
                continue;
            throw std::runtime_error(util::detail::errno_text("read(): failed: ", errno));
        }
        total += size_t(r);
    }
    return total;
}

void write_at(int fd, uint64_t offset, const void* data, size_t size)
{
    size_t total = 0;
    while (total < size) {
        ssize_t r = ::pwrite(fd, static_cast<const char*>(data) + total, size - total, off_t(offset + total));
        if (r < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            std::string msg = util::detail::errno_text("write(): failed: ", err);
            if (err == ENOSPC || err == EDQUOT)
                throw OutOfDiskSpace(msg);
            throw std::runtime_error(msg);
        }
        OMBIX_ASSERT(r != 0);
        total += size_t(r);
    }
}

bool all_zero(const char* data, size_t size) noexcept
{
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0)
            return false;
    }
    return true;
}

EVP_CIPHER_CTX* make_cipher(const char* key, bool encrypt)
{
    // The initial IV never encrypts data: every block resets it.
    unsigned char iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1)
        throw std::runtime_error("RAND_bytes() failed");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        throw std::runtime_error("EVP_CIPHER_CTX_new() failed");
    const unsigned char* k = reinterpret_cast<const unsigned char*>(key);
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("AES cipher setup failed");
    }
    return ctx;
}

} // anonymous namespace

uint64_t data_size_to_encrypted_size(uint64_t data_size) noexcept
{
    uint64_t a = (data_size + encryption_block_size - 1) & ~uint64_t(encryption_block_size - 1);
    return a + (a >> 18) * encryption_block_size + encryption_block_size;
}

uint64_t encrypted_size_to_data_size(uint64_t file_size) noexcept
{
    if (file_size == 0)
        return 0;
    return file_size - ((file_size >> 12) + 64) / 65 * encryption_block_size;
}

PageCryptor::PageCryptor(const char* key)
    : m_rw_buffer(new char[encryption_block_size])
    , m_dst_buffer(new char[encryption_block_size])
{
    std::memcpy(m_hmac_key, key + 32, sizeof m_hmac_key);
    try {
        m_encryptor = make_cipher(key, true);
        m_decryptor = make_cipher(key, false);
    }
    catch (...) {
        EVP_CIPHER_CTX_free(m_encryptor);
        OPENSSL_cleanse(m_hmac_key, sizeof m_hmac_key);
        throw;
    }
}

PageCryptor::~PageCryptor() noexcept
{
    // Freeing a cipher context wipes its key schedule.
    EVP_CIPHER_CTX_free(m_encryptor);
    EVP_CIPHER_CTX_free(m_decryptor);
    OPENSSL_cleanse(m_hmac_key, sizeof m_hmac_key);
    OPENSSL_cleanse(m_dst_buffer.get(), encryption_block_size);
}

void PageCryptor::reserve_iv_table(size_t blocks)
{
    m_iv_table.reserve((blocks + 63) & ~size_t(63));
}

IVTableEntry& PageCryptor::iv_table_entry(int fd, uint64_t pos)
{
    size_t n = size_t(pos / encryption_block_size);
    if (n < m_iv_table.size())
        return m_iv_table[n];
    size_t old_size = m_iv_table.size(); // always whole groups
    m_iv_table.resize((n & ~size_t(63)) + 64, IVTableEntry{});
    m_entry_checked.resize(m_iv_table.size(), false);
    for (size_t g = old_size / 64; g <= n / 64; ++g) {
        size_t got = read_at(fd, g * group_file_size, &m_iv_table[g * 64], encryption_block_size);
        if (got < encryption_block_size)
            break; // a missing IV-table block leaves its group's entries zero
    }
    return m_iv_table[n];
}

// An entry read from the file may name a version whose block never reached
// it (a write that stopped between the entry and the block). Keeping that one
// as the previous version would leave, should this write stop the same way,
// an entry matching neither version on disk: so, as a read does, the version
// that is there becomes the current one first.
IVTableEntry& PageCryptor::current_entry(int fd, uint64_t pos)
{
    IVTableEntry& e = iv_table_entry(fd, pos);
    const size_t n = size_t(pos / encryption_block_size);
    if (m_entry_checked[n] || e.iv1 == 0)
        return e;
    const size_t got = read_at(fd, data_block_offset(pos), m_rw_buffer.get(), encryption_block_size);
    if (!verify_hmac(m_rw_buffer.get(), got, e.hmac1) && e.iv2 != 0 &&
        verify_hmac(m_rw_buffer.get(), got, e.hmac2))
        std::memcpy(&e.iv1, &e.iv2, 32);
    m_entry_checked[n] = true;
    return e;
}

void PageCryptor::calc_hmac(const void* data, size_t len, uint8_t* out) const
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (!HMAC(EVP_sha224(), m_hmac_key, int(sizeof m_hmac_key), static_cast<const unsigned char*>(data), len, md,
              &md_len) ||
        md_len != 28)
        throw std::runtime_error("HMAC-SHA224 failed");
    std::memcpy(out, md, 28);
}

bool PageCryptor::verify_hmac(const void* data, size_t len, const uint8_t* hmac) const
{
    uint8_t actual[28];
    calc_hmac(data, len, actual);
    return CRYPTO_memcmp(actual, hmac, sizeof actual) == 0;
}

void PageCryptor::crypt(EVP_CIPHER_CTX* ctx, uint32_t iv, uint64_t pos, const char* src, char* dst)
{
    unsigned char ivbytes[16] = {};
    for (int i = 0; i < 4; ++i)
        ivbytes[i] = uint8_t(iv >> (8 * i));
    for (int i = 0; i < 8; ++i)
        ivbytes[4 + i] = uint8_t(pos >> (8 * i));
    int len = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, ivbytes, -1) != 1 ||
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(dst), &len,
                         reinterpret_cast<const unsigned char*>(src), int(encryption_block_size)) != 1 ||
        len != int(encryption_block_size))
        throw std::runtime_error(ctx == m_encryptor ? "AES encryption failed" : "AES decryption failed");
}

bool PageCryptor::read(int fd, uint64_t pos, char* dst, size_t size)
{
    OMBIX_ASSERT(pos % encryption_block_size == 0 && size % encryption_block_size == 0);
    for (size_t off = 0; off < size; off += encryption_block_size, pos += encryption_block_size) {
        size_t got = read_at(fd, data_block_offset(pos), m_rw_buffer.get(), encryption_block_size);
        if (got == 0)
            return false;
        IVTableEntry& e = iv_table_entry(fd, pos);
        if (e.iv1 == 0)
            return false;
        if (!verify_hmac(m_rw_buffer.get(), got, e.hmac1)) {
            if (e.iv2 == 0)
                return false;
            if (verify_hmac(m_rw_buffer.get(), got, e.hmac2)) {
                // The last write stopped after its entry: the block on disk is
                // the previous version. Take it back as current, so that the
                // next write keeps it as the previous one.
                std::memcpy(&e.iv1, &e.iv2, 32);
            }
            else if (all_zero(m_rw_buffer.get(), got)) {
                return false; // reserved space never written
            }
            else {
                throw util::DecryptionFailed();
            }
        }
        m_entry_checked[size_t(pos / encryption_block_size)] = true;
        if (got < encryption_block_size)
            std::memset(m_rw_buffer.get() + got, 0, encryption_block_size - got);
        crypt(m_decryptor, e.iv1, pos, m_rw_buffer.get(), m_dst_buffer.get());
        std::memcpy(dst + off, m_dst_buffer.get(), encryption_block_size);
    }
    return true;
}

void PageCryptor::write(int fd, uint64_t pos, const char* src, size_t size)
{
    OMBIX_ASSERT(pos % encryption_block_size == 0 && size % encryption_block_size == 0);
    if (!m_group_buffer)
        m_group_buffer.reset(new char[group_data_size]);
    IVTableEntry entries[64];
    while (size != 0) {
        // One group at a time: its IV-table entries are neighbours in one
        // block and its data blocks follow each other, so two writes cover it.
        const size_t n = size_t(std::min<uint64_t>(size, ((pos | (group_data_size - 1)) + 1) - pos));
        const size_t blocks = n / encryption_block_size;
        for (size_t i = 0; i < blocks; ++i) {
            const uint64_t block_pos = pos + i * encryption_block_size;
            IVTableEntry& e = entries[i];
            e = current_entry(fd, block_pos);
            std::memcpy(&e.iv2, &e.iv1, 32);
            char* dst = m_group_buffer.get() + i * encryption_block_size;
            // The first four bytes of the HMAC tell the two versions apart
            // after an interrupted write, so they must differ.
            do {
                ++e.iv1;
                if (e.iv1 == 0)
                    e.iv1 = 1;
                crypt(m_encryptor, e.iv1, block_pos, src + i * encryption_block_size, dst);
                calc_hmac(dst, encryption_block_size, e.hmac1);
            } while (std::memcmp(e.hmac1, e.hmac2, 4) == 0);
        }
        // The entries go before the blocks: if a block's write is lost, its
        // entry still holds the previous version (iv2, hmac2), which matches
        // the block left on disk.
        write_at(fd, iv_table_offset(pos), entries, blocks * sizeof(IVTableEntry));
        const size_t first = size_t(pos / encryption_block_size);
        for (size_t i = 0; i < blocks; ++i)
            m_iv_table[first + i] = entries[i];
        try {
            write_at(fd, data_block_offset(pos), m_group_buffer.get(), n);
        }
        catch (...) {
            // Which blocks reached the file is unknown: their entries are
            // checked against them before they are written again.
            for (size_t i = 0; i < blocks; ++i)
                m_entry_checked[first + i] = false;
            throw;
        }
        for (size_t i = 0; i < blocks; ++i)
            m_entry_checked[first + i] = true;
        pos += n;
        src += n;
        size -= n;
    }
}

} // namespace ombix
