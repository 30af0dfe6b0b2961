#include "object-store/src/util/uuid.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>

namespace ombix {
namespace util {

namespace {

std::mutex g_engine_mutex;
std::unique_ptr<std::mt19937> g_engine; // guarded by g_engine_mutex

std::mt19937& engine()
{
    if (!g_engine) {
        std::random_device device("/dev/urandom");
        std::array<std::mt19937::result_type, std::mt19937::state_size> seed;
        for (auto& word : seed)
            word = device();
        std::seed_seq sequence(seed.begin(), seed.end());
        g_engine = std::make_unique<std::mt19937>(sequence);
    }
    return *g_engine;
}

} // namespace

std::string random_uuid_string()
{
    std::array<uint8_t, 16> bytes;
    {
        // One engine for the process: every draw changes its state, so draws
        // from several threads take turns.
        std::lock_guard<std::mutex> lock(g_engine_mutex);
        std::mt19937& random = engine();
        for (uint8_t& byte : bytes)
            byte = uint8_t(random() & 0xff);
    }
    bytes[6] = uint8_t((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3f) | 0x80); // the variant of RFC 4122

    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text, 36);
}

} // namespace util
} // namespace ombix
