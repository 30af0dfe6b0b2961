// The sync test server's readers on arbitrary bytes: a client message ends in
// exactly one call of the handler, with views inside the message or its
// inflated body; the frame reader never reads past its input nor stands
// still; the upgrade request parser and the path decoder take anything. The
// first byte picks the reader.

#include "sync/test_server/server_protocol.hpp"
#include "sync/test_server/server_websocket.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace ombix;
using namespace ombix::sync;

namespace {

class CountingHandler : public ServerInputHandler {
public:
    int calls = 0;
    size_t touched = 0;

    void touch(const std::string& s)
    {
        for (char c : s)
            touched += static_cast<unsigned char>(c);
    }
    void receive_bind(uint64_t, std::string path, std::string token, bool) override
    {
        ++calls;
        touch(path);
        touch(token);
    }
    void receive_refresh(uint64_t, std::string token) override
    {
        ++calls;
        touch(token);
    }
    void receive_ident(uint64_t, const ClientFileIdentity&, uint64_t, uint64_t, uint64_t, int64_t) override
    {
        ++calls;
    }
    void receive_upload(uint64_t, const std::vector<UploadedChangeset>& changesets) override
    {
        ++calls;
        // Reading every byte lets AddressSanitizer check the views.
        for (const UploadedChangeset& c : changesets)
            for (size_t i = 0; i < c.size; ++i)
                touched += static_cast<unsigned char>(c.data[i]);
    }
    void receive_mark(uint64_t, uint64_t) override
    {
        ++calls;
    }
    void receive_alloc(uint64_t) override
    {
        ++calls;
    }
    void receive_unbind(uint64_t) override
    {
        ++calls;
    }
    void receive_bad_message(ProtocolError, const std::string&) override
    {
        ++calls;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            static ServerProtocol protocol;
            CountingHandler handler;
            protocol.parse_message(handler, input.data(), input.size());
            if (handler.calls != 1)
                std::abort();
            break;
        }
        case 1: {
            size_t pos = 0;
            int opcode;
            std::string payload;
            for (;;) {
                const size_t before = pos;
                if (read_frame(input, pos, 1024, opcode, payload) != FrameResult::frame)
                    break;
                if (pos <= before || pos > input.size())
                    std::abort();
            }
            break;
        }
        default: {
            UpgradeRequest request;
            std::string path;
            if (parse_upgrade_request(input, request))
                percent_decode(request.path, path);
            break;
        }
    }
    return 0;
}
