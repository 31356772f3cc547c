// What a relay (or anything answering on its port) sends on the control connection: the line
// reader hands on exactly the JSON objects of the complete lines, refuses a line longer than
// its bound as soon as it grows past it, and fails on the first line that is no object or on
// the end of the stream; awaiting "ok" returns at the first "ok" and fails with the reason of
// the first "error".

#include "Core/Relay/RelayConnectionProvider.h"
#include "FuzzSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

using namespace orbilane;

namespace {

// The reader's answers as values: the message, or the text of its failure. The one place that
// knows how the control reader reports a failure.
using Read = std::variant<Json, std::string>;

Read readLine(int fd) {
    auto read = RelayConnectionProvider::readControlLine(fd);
    if (!read) return read.error().description();
    return std::move(read).value();
}

std::optional<std::string> awaitOk(int fd) {
    const auto ok = RelayConnectionProvider::awaitOk(fd);
    if (!ok) return ok.error().description();
    return std::nullopt;
}

// The same reading done on the bytes themselves.
std::vector<Read> expectedReads(std::string_view stream) {
    std::vector<Read> reads;
    for (;;) {
        const auto end = stream.find('\n');
        const auto lineLength = end == std::string_view::npos ? stream.size() : end;
        if (lineLength > RelayConnectionProvider::maxControlLineLength) {
            reads.emplace_back(std::string("oversized relay reply"));
            return reads;
        }
        if (end == std::string_view::npos) {
            reads.emplace_back(std::string("relay connection closed"));
            return reads;
        }
        auto parsed = parseJson(stream.substr(0, end));
        if (!parsed || !parsed->is_object()) {
            reads.emplace_back(std::string("bad relay reply"));
            return reads;
        }
        reads.emplace_back(std::move(*parsed));
        stream.remove_prefix(end + 1);
    }
}

std::optional<std::string> expectedAwait(const std::vector<Read>& reads) {
    for (const auto& read : reads) {
        if (const auto* failure = std::get_if<std::string>(&read)) return *failure;
        const Json& message = std::get<Json>(read);
        const auto cmd = message.find("cmd");
        if (cmd == message.end() || !cmd->is_string()) continue;
        if (*cmd == "ok") return std::nullopt;
        if (*cmd == "error") {
            const auto reason = message.find("reason");
            return reason != message.end() && reason->is_string() ? reason->get<std::string>() : "relay error";
        }
    }
    return std::string("relay connection closed");
}

// A connected pair whose far end has written `bytes` and closed.
struct Wire {
    int ends[2] = {-1, -1};
    explicit Wire(std::string_view bytes) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        while (!bytes.empty()) {
            const ssize_t n = ::write(ends[1], bytes.data(), bytes.size());
            if (n <= 0) std::abort();
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(ends[1], SHUT_WR);
    }
    ~Wire() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int reader() const { return ends[0]; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Within what the socket buffer takes without a reader.
    const std::string_view stream(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 100000));
    const auto expected = expectedReads(stream);

    {
        Wire wire(stream);
        for (const auto& want : expected) {
            const auto got = readLine(wire.reader());
            FUZZ_CHECK(got == want);
        }
    }
    {
        Wire wire(stream);
        FUZZ_CHECK(awaitOk(wire.reader()) == expectedAwait(expected));
    }
    return 0;
}
