// orbilane-testrelay: the test relay as a program. Prints one JSON event line per happening on
// stdout; runs until SIGINT or SIGTERM. See RELAY.md.

#include "TestRelay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>

namespace {

using orbilane::testing::TestRelay;

void usage(std::FILE* out) {
    std::fputs(
        "usage: orbilane-testrelay [--listen HOST:PORT] [options]\n"
        "  --listen HOST:PORT          address to serve on (default 127.0.0.1:1790; an IPv6\n"
        "                              address without brackets, e.g. :::1790 for every address)\n"
        "  --max-line BYTES            longest request or control line (default 8192)\n"
        "  --request-timeout SECONDS   time for a new socket's request line (default 30)\n"
        "  --idle-timeout SECONDS      silence that drops a control connection (default 120)\n"
        "  --dial-timeout SECONDS      time for the dialled host to accept (default 25)\n"
        "  --channel-timeout SECONDS   time for a channel's partner to come (default 40)\n"
        "  --pipe-idle-timeout SECONDS silence that closes a joined pair, 0 for never (default 3600)\n"
        "  --max-connections N         sockets at once (default 1024)\n"
        "  --max-pending-dials N       dials waiting for an accept (default 256; 16 per device)\n"
        "  --help\n",
        out);
}

std::optional<double> number(std::string_view text) {
    try {
        std::size_t used = 0;
        const double value = std::stod(std::string(text), &used);
        if (used != text.size() || value < 0 || value > 1e9) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::chrono::milliseconds seconds(double value) {
    return std::chrono::milliseconds(static_cast<long long>(value * 1000));
}

}  // namespace

int main(int argc, char** argv) {
    TestRelay::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help") {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            usage(stderr);
            return 2;
        }
        const std::string_view value = argv[++i];
        if (flag == "--listen") {
            const auto colon = value.rfind(':');
            const auto port = colon == std::string_view::npos ? std::nullopt : number(value.substr(colon + 1));
            if (!port || *port > 65535 || *port != static_cast<double>(static_cast<int>(*port))) {
                usage(stderr);
                return 2;
            }
            options.host = std::string(value.substr(0, colon));
            options.port = static_cast<std::uint16_t>(*port);
            continue;
        }
        const auto n = number(value);
        if (!n) {
            usage(stderr);
            return 2;
        }
        if (flag == "--max-line") {
            options.maxLineLength = static_cast<std::size_t>(*n);
        } else if (flag == "--request-timeout") {
            options.requestTimeout = seconds(*n);
        } else if (flag == "--idle-timeout") {
            options.controlIdleTimeout = seconds(*n);
        } else if (flag == "--dial-timeout") {
            options.dialTimeout = seconds(*n);
        } else if (flag == "--channel-timeout") {
            options.channelTimeout = seconds(*n);
        } else if (flag == "--pipe-idle-timeout") {
            options.pipeIdleTimeout = seconds(*n);
        } else if (flag == "--max-connections") {
            options.maxConnections = static_cast<std::size_t>(*n);
        } else if (flag == "--max-pending-dials") {
            options.maxPendingDials = static_cast<std::size_t>(*n);
        } else {
            usage(stderr);
            return 2;
        }
    }

    // Signals are taken by sigwait below, never by the relay's thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    static std::mutex outputMutex;
    options.onEvent = [](const nlohmann::json& line) {
        std::lock_guard lock(outputMutex);
        std::cout << line.dump() << std::endl;
    };
    try {
        TestRelay relay(options);
        {
            std::lock_guard lock(outputMutex);
            std::cout << nlohmann::json{{"event", "listening"}, {"host", options.host}, {"port", relay.port()}}.dump()
                      << std::endl;
        }
        int signal = 0;
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& error) {
        std::cerr << "orbilane-testrelay: cannot listen on " << options.host << ":" << options.port << ": "
                  << error.what() << "\n";
        return 1;
    }
    return 0;
}
