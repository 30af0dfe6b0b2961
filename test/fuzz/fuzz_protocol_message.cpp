// The sync client's message parser on arbitrary bytes: every input ends in
// exactly one call of the handler, and a changeset it hands over lies inside
// the message or its inflated body. The first byte picks binary message or
// pong payload.

#include "sync/client/protocol_codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace ombix;
using namespace ombix::sync;

namespace {

class QuietLogger : public util::RootLogger {
public:
    QuietLogger()
        : util::RootLogger(Level::off)
    {
    }

protected:
    void do_log(Level, const std::string&) override {}
};

class CountingHandler : public ProtocolInputHandler {
public:
    int calls = 0;
    size_t touched = 0;

    void receive_download(uint64_t, const ProgressRecord&, const std::vector<DownloadedChangeset>& changesets) override
    {
        ++calls;
        // Reading every byte lets AddressSanitizer check the views.
        for (const DownloadedChangeset& c : changesets)
            for (size_t i = 0; i < c.size; ++i)
                touched += static_cast<unsigned char>(c.data[i]);
    }
    void receive_unbound(uint64_t) override
    {
        ++calls;
    }
    void receive_error(int, const char* message, size_t size, bool, uint64_t) override
    {
        ++calls;
        for (size_t i = 0; i < size; ++i)
            touched += static_cast<unsigned char>(message[i]);
    }
    void receive_mark(uint64_t, uint64_t) override
    {
        ++calls;
    }
    void receive_alloc(uint64_t, uint64_t) override
    {
        ++calls;
    }
    void receive_ident(uint64_t, uint64_t, int64_t) override
    {
        ++calls;
    }
    void receive_pong(int64_t) override
    {
        ++calls;
    }
    void handle_protocol_error(Client::Error) override
    {
        ++calls;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static QuietLogger logger;
    static ProtocolCodec codec(logger);
    CountingHandler handler;
    const char* message = reinterpret_cast<const char*>(data + 1);
    if (data[0] & 1)
        codec.parse_pong(handler, message, size - 1);
    else
        codec.parse_message(handler, message, size - 1);
    if (handler.calls != 1)
        std::abort();
    return 0;
}
