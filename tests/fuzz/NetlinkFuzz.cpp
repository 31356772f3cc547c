// One received buffer of a netlink dump, as the kernel or anything posing as it could send
// it: the walk never reads past the bytes received (the sanitizer sees the buffer's exact
// end), reads the same from a buffer that does not start aligned, stops where a message is cut
// short, and reports only what whole messages of the right request say.

#include "FuzzSupport.h"
#include "Platform/NetworkPathMonitor.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

using namespace orbilane;

namespace {

constexpr std::uint32_t sequence = 1;

// The messages of the dump, counted by a walk of its own.
struct Expected {
    NetlinkSnapshot::DumpProgress progress = NetlinkSnapshot::DumpProgress::more;
    std::size_t links = 0;
    std::size_t addresses = 0;  // at most: an address message may lack its address
    std::size_t routes = 0;
};

Expected walk(const std::uint8_t* data, std::size_t size) {
    Expected expected;
    std::size_t offset = 0;
    while (size - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) break;
        if (header.nlmsg_seq == sequence) {
            const bool failed = (header.nlmsg_flags & NLM_F_DUMP_INTR) || header.nlmsg_type == NLMSG_ERROR;
            if (failed || header.nlmsg_type == NLMSG_DONE) {
                expected.progress = failed ? NetlinkSnapshot::DumpProgress::failed : NetlinkSnapshot::DumpProgress::done;
                return expected;
            }
            if (header.nlmsg_type == RTM_NEWLINK && header.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) ++expected.links;
            if (header.nlmsg_type == RTM_NEWADDR && header.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) ++expected.addresses;
            if (header.nlmsg_type == RTM_NEWROUTE && header.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) ++expected.routes;
        }
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), size - offset);
    }
    return expected;
}

bool sameSnapshot(const NetlinkSnapshot& a, const NetlinkSnapshot& b) {
    auto links = [](const NetlinkSnapshot& s) {
        std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> v;
        for (const auto& l : s.links) v.emplace_back(l.index, l.name, l.flags);
        return v;
    };
    auto addresses = [](const NetlinkSnapshot& s) {
        std::vector<std::tuple<std::uint32_t, int, std::string, int, int, std::uint32_t>> v;
        for (const auto& a : s.addresses) v.emplace_back(a.index, a.family, a.text, a.prefixLength, a.scope, a.flags);
        return v;
    };
    auto routes = [](const NetlinkSnapshot& s) {
        std::vector<std::tuple<int, std::uint32_t, int, std::vector<std::uint32_t>>> v;
        for (const auto& r : s.routes) v.emplace_back(r.family, r.table, r.type, r.outputInterfaces);
        return v;
    };
    return links(a) == links(b) && addresses(a) == addresses(b) && routes(a) == routes(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the received length, so that any read past it is caught.
    const std::vector<std::uint8_t> received(data, data + size);
    NetlinkSnapshot snapshot;
    const auto progress = snapshot.addDumpReply(received, sequence);

    const auto expected = walk(received.data(), received.size());
    FUZZ_CHECK(progress == expected.progress);
    FUZZ_CHECK(snapshot.links.size() == expected.links);
    FUZZ_CHECK(snapshot.addresses.size() <= expected.addresses);
    FUZZ_CHECK(snapshot.routes.size() == expected.routes);

    for (const auto& link : snapshot.links) FUZZ_CHECK(link.name.find('\0') == std::string::npos);
    for (const auto& address : snapshot.addresses) {
        FUZZ_CHECK(address.family == AF_INET || address.family == AF_INET6);
        unsigned char parsed[16];
        FUZZ_CHECK(inet_pton(address.family, address.text.c_str(), parsed) == 1);
    }

    // The same bytes one past an aligned start read the same.
    std::vector<std::uint8_t> shifted(size + 1);
    std::memcpy(shifted.data() + 1, data, size);
    NetlinkSnapshot again;
    FUZZ_CHECK(again.addDumpReply(std::span<const std::uint8_t>(shifted.data() + 1, size), sequence) == progress);
    FUZZ_CHECK(sameSnapshot(snapshot, again));

    // The path made of them holds only links that are there, each with sorted, distinct addresses.
    const auto path = snapshot.path();
    FUZZ_CHECK(path.isSatisfied() == !path.interfaces.empty());
    for (const auto& interface : path.interfaces) {
        FUZZ_CHECK(std::any_of(snapshot.links.begin(), snapshot.links.end(),
                               [&](const auto& link) { return link.index == interface.index && link.name == interface.name; }));
        FUZZ_CHECK(!interface.addresses.empty());
        FUZZ_CHECK(std::adjacent_find(interface.addresses.begin(), interface.addresses.end(),
                                      std::greater_equal<>()) == interface.addresses.end());
    }
    return 0;
}
