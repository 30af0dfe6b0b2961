// Runs the sync test server until interrupted:
//   ombix_sync_test_server [--address A] [--port N] [--cert FILE --key FILE] --tokens FILE
// The tokens let in are read from a file, one per line, so that they never
// show in the process list. Everything is kept in memory and nothing
// survives a restart; port 0 (the default) takes one of the kernel's choice,
// which is printed.

#include "core/util/logger.hpp"
#include "sync/test_server/test_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include <pthread.h>

using namespace ombix;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: ombix_sync_test_server [--address A] [--port N] [--cert FILE --key FILE] "
                         "--tokens FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    sync::TestServer::Config config;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (option == "--address") {
            config.address = value;
        }
        else if (option == "--port") {
            char* end = nullptr;
            const unsigned long port = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end || port > 65535)
                return usage();
            config.port = uint16_t(port);
        }
        else if (option == "--cert") {
            config.certificate_file = value;
        }
        else if (option == "--key") {
            config.private_key_file = value;
        }
        else if (option == "--tokens") {
            std::ifstream file(value);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", value.c_str());
                return 1;
            }
            for (std::string token; std::getline(file, token);) {
                if (!token.empty())
                    config.settings.tokens.push_back(token);
            }
        }
        else {
            return usage();
        }
    }
    if (config.settings.tokens.empty() || config.certificate_file.has_value() != config.private_key_file.has_value())
        return usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server's thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    util::StderrLogger logger;
    config.logger = &logger;
    try {
        sync::TestServer server(std::move(config));
        std::printf("listening on port %u\n", unsigned(server.port()));
        std::fflush(stdout);
        int signal = 0;
        sigwait(&signals, &signal);
        server.stop();
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
