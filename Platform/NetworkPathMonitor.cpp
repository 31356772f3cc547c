#include "Platform/NetworkPathMonitor.h"

#include "Platform/Log.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/post.hpp>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace orbilane {

namespace {

const Logger& log() { return Logger::network(); }

constexpr std::size_t receiveBufferSize = 64 * 1024;

std::string addressText(int family, const void* data) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, data, text, sizeof text)) return {};
    return text;
}

// Every attribute of one message body, by type; the last one wins.
std::map<unsigned short, const rtattr*> attributes(const rtattr* first, int length) {
    std::map<unsigned short, const rtattr*> result;
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length)) result[a->rta_type] = a;
    return result;
}

std::uint32_t u32(const rtattr* a) {
    std::uint32_t value = 0;
    if (RTA_PAYLOAD(a) >= sizeof value) std::memcpy(&value, RTA_DATA(a), sizeof value);
    return value;
}

void parseMessage(const nlmsghdr* message, NetlinkSnapshot& snapshot) {
    switch (message->nlmsg_type) {
        case RTM_NEWLINK: {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
            auto attrs = attributes(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(message)));
            NetlinkSnapshot::Link link;
            link.index = static_cast<std::uint32_t>(info->ifi_index);
            link.flags = info->ifi_flags;
            if (auto it = attrs.find(IFLA_IFNAME); it != attrs.end()) {
                link.name.assign(static_cast<const char*>(RTA_DATA(it->second)),
                                 strnlen(static_cast<const char*>(RTA_DATA(it->second)), RTA_PAYLOAD(it->second)));
            }
            snapshot.links.push_back(std::move(link));
            return;
        }
        case RTM_NEWADDR: {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
            const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
            if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
            auto attrs = attributes(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(message)));
            // IFA_LOCAL is our own address on point-to-point links; IFA_ADDRESS elsewhere.
            auto it = attrs.find(IFA_LOCAL);
            if (it == attrs.end()) it = attrs.find(IFA_ADDRESS);
            if (it == attrs.end()) return;
            const std::size_t size = info->ifa_family == AF_INET ? 4 : 16;
            if (RTA_PAYLOAD(it->second) < size) return;
            NetlinkSnapshot::Address address;
            address.index = info->ifa_index;
            address.family = info->ifa_family;
            address.text = addressText(info->ifa_family, RTA_DATA(it->second));
            address.prefixLength = info->ifa_prefixlen;
            address.scope = info->ifa_scope;
            address.flags = info->ifa_flags;
            if (auto flags = attrs.find(IFA_FLAGS); flags != attrs.end()) address.flags = u32(flags->second);
            snapshot.addresses.push_back(std::move(address));
            return;
        }
        case RTM_NEWROUTE: {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
            const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(message));
            auto attrs = attributes(RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(message)));
            NetlinkSnapshot::Route route;
            route.family = info->rtm_family;
            route.table = info->rtm_table;
            route.type = info->rtm_type;
            if (auto it = attrs.find(RTA_TABLE); it != attrs.end()) route.table = u32(it->second);
            if (auto it = attrs.find(RTA_OIF); it != attrs.end()) route.outputInterfaces.push_back(u32(it->second));
            if (auto it = attrs.find(RTA_MULTIPATH); it != attrs.end()) {
                auto length = static_cast<int>(RTA_PAYLOAD(it->second));
                // RTNH_OK reads the hop's length before it compares `length`: check room first.
                for (const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(it->second));
                     length >= static_cast<int>(sizeof(rtnexthop)) && RTNH_OK(hop, length);
                     length -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len)), hop = RTNH_NEXT(hop)) {
                    route.outputInterfaces.push_back(static_cast<std::uint32_t>(hop->rtnh_ifindex));
                }
            }
            snapshot.routes.push_back(std::move(route));
            return;
        }
        default:
            return;
    }
}

int openRouteSocket(std::uint32_t groups) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (groups ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    if (groups) {
        // Bursts of changes should not overflow the queue; an overflow is still handled.
        const int size = 256 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    } else {
        timeval timeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    return fd;
}

// One dump request answered in full; false on any error or an interrupted dump.
bool dump(int fd, std::uint16_t type, std::uint32_t sequence, NetlinkSnapshot& snapshot) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return false;
    }
    std::vector<std::uint8_t> buffer(receiveBufferSize);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const auto bytes = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
        switch (snapshot.addDumpReply(bytes, sequence)) {
            case NetlinkSnapshot::DumpProgress::more: break;
            case NetlinkSnapshot::DumpProgress::done: return true;
            case NetlinkSnapshot::DumpProgress::failed: return false;
        }
    }
}

std::optional<NetlinkSnapshot> snapshotFrom(int fd, std::uint32_t& sequence) {
    // A dump that a change interrupted is simply taken again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        NetlinkSnapshot snapshot;
        if (dump(fd, RTM_GETLINK, ++sequence, snapshot) && dump(fd, RTM_GETADDR, ++sequence, snapshot) &&
            dump(fd, RTM_GETROUTE, ++sequence, snapshot)) {
            return snapshot;
        }
    }
    return std::nullopt;
}

constexpr std::uint32_t monitoredGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

}  // namespace

// MARK: - NetworkPath

const char* toString(NetworkPath::Status status) {
    return status == NetworkPath::Status::satisfied ? "satisfied" : "unsatisfied";
}

std::string NetworkPath::description() const {
    std::string text = toString(status);
    for (const auto& interface : interfaces) {
        text += " " + interface.name + "(";
        for (std::size_t i = 0; i < interface.addresses.size(); ++i) {
            if (i) text += " ";
            text += interface.addresses[i];
        }
        text += ")";
    }
    return text;
}

NetworkPath NetlinkSnapshot::path() const {
    std::set<std::pair<std::uint32_t, int>> routed;  // (interface, family) with a main-table route
    for (const auto& route : routes) {
        if (route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST) continue;
        for (auto index : route.outputInterfaces) routed.insert({index, route.family});
    }
    NetworkPath path;
    std::vector<Link> sorted(links);
    std::sort(sorted.begin(), sorted.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
    for (const auto& link : sorted) {
        if ((link.flags & IFF_LOOPBACK) || !(link.flags & IFF_UP) || !(link.flags & IFF_RUNNING)) continue;
        NetworkPath::Interface interface{link.name, link.index, {}};
        for (const auto& address : addresses) {
            if (address.index != link.index || address.text.empty()) continue;
            if (address.family == AF_INET6 &&
                (address.scope >= RT_SCOPE_LINK || (address.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)))) {
                continue;
            }
            if (!routed.count({link.index, address.family})) continue;
            interface.addresses.push_back(address.text + "/" + std::to_string(address.prefixLength));
        }
        if (interface.addresses.empty()) continue;
        std::sort(interface.addresses.begin(), interface.addresses.end());
        interface.addresses.erase(std::unique(interface.addresses.begin(), interface.addresses.end()),
                                  interface.addresses.end());
        path.interfaces.push_back(std::move(interface));
    }
    path.status = path.interfaces.empty() ? NetworkPath::Status::unsatisfied : NetworkPath::Status::satisfied;
    return path;
}

NetlinkSnapshot::DumpProgress NetlinkSnapshot::addDumpReply(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t sequence) {
    // The headers are read in place: a buffer that does not start aligned is copied first.
    std::vector<std::uint8_t> aligned;
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(nlmsghdr) != 0) {
        aligned.assign(bytes.begin(), bytes.end());
        bytes = aligned;
    }
    // Sizes stay unsigned and never go below zero: the last message's length need not be a
    // multiple of the alignment, and the step past it is cut to what is left.
    std::size_t offset = 0;
    while (bytes.size() - offset >= sizeof(nlmsghdr)) {
        const auto* message = reinterpret_cast<const nlmsghdr*>(bytes.data() + offset);
        const std::size_t length = message->nlmsg_len;
        if (length < sizeof(nlmsghdr) || length > bytes.size() - offset) break;
        if (message->nlmsg_seq == sequence) {
            if (message->nlmsg_flags & NLM_F_DUMP_INTR) return DumpProgress::failed;
            if (message->nlmsg_type == NLMSG_DONE) return DumpProgress::done;
            if (message->nlmsg_type == NLMSG_ERROR) return DumpProgress::failed;
            parseMessage(message, *this);
        }
        offset += std::min<std::size_t>(NLMSG_ALIGN(length), bytes.size() - offset);
    }
    return DumpProgress::more;
}

// MARK: - NetlinkPathMonitor

struct NetlinkPathMonitor::State : std::enable_shared_from_this<State> {
    State(asio::io_context& context, Options options) : context(context), options(options), settle(context) {}
    ~State() {
        if (requests >= 0) ::close(requests);
    }

    asio::io_context& context;
    const Options options;

    std::mutex mutex;  // guards the two below
    bool cancelled = false;
    UpdateHandler handler;

    // Loop thread only.
    std::unique_ptr<asio::posix::stream_descriptor> events;
    int requests = -1;
    std::uint32_t sequence = 0;
    asio::steady_timer settle;
    bool settling = false;
    std::chrono::steady_clock::time_point burstStart;
    std::optional<NetworkPath> last;

    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }

    void deliver(const NetworkPath& path) {
        std::lock_guard lock(mutex);
        if (cancelled || !handler) return;
        handler(path);
    }

    void closeSockets() {
        std::error_code ignored;
        settle.cancel();
        if (events) events->close(ignored);
        events.reset();
        if (requests >= 0) ::close(requests);
        requests = -1;
    }

    void readPath(bool always) {
        if (isCancelled()) return;
        auto snapshot = requests >= 0 ? snapshotFrom(requests, sequence) : std::nullopt;
        NetworkPath path;
        if (snapshot) {
            path = snapshot->path();
        } else {
            log().error("Network path: could not read links, addresses and routes");
            if (!always) return;
            path.status = NetworkPath::Status::satisfied;  // as when netlink is missing altogether
        }
        if (!always && last && *last == path) return;
        last = path;
        log().debug("Network path: {}", path.description());
        deliver(path);
    }

    void waitForEvents() {
        if (!events) return;
        events->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](std::error_code error) {
                               if (error || self->isCancelled()) return;
                               self->drainEvents();
                               self->waitForEvents();
                           });
    }

    void drainEvents() {
        std::vector<char> buffer(receiveBufferSize);
        for (;;) {
            const ssize_t n = ::recv(events->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) continue;
            // ENOBUFS: some changes were lost; reading the whole path again covers them.
            if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!settling) {
            settling = true;
            burstStart = now;
        } else if (now - burstStart > std::chrono::seconds(1)) {
            return;  // a steady stream of changes still gets read once a second
        }
        settle.expires_after(options.settleDelay);
        settle.async_wait([self = shared_from_this()](std::error_code error) {
            if (error) return;
            self->settling = false;
            self->readPath(false);
        });
    }
};

std::shared_ptr<NetlinkPathMonitor> NetlinkPathMonitor::create(asio::io_context& context, Options options) {
    return std::shared_ptr<NetlinkPathMonitor>(new NetlinkPathMonitor(context, options));
}

NetlinkPathMonitor::NetlinkPathMonitor(asio::io_context& context, Options options)
    : state_(std::make_shared<State>(context, options)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

void NetlinkPathMonitor::start(UpdateHandler handler) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->handler || state_->cancelled) return;
        state_->handler = std::move(handler);
    }
    // Opened here, so that they watch the namespace of the thread that starts the monitor.
    const int events = openRouteSocket(monitoredGroups);
    const int requests = openRouteSocket(0);
    const int openError = events < 0 || requests < 0 ? errno : 0;
    asio::post(state_->context, [state = state_, events, requests, openError] {
        state->requests = requests;
        if (events >= 0) state->events = std::make_unique<asio::posix::stream_descriptor>(state->context, events);
        if (state->isCancelled()) {
            state->closeSockets();
            return;
        }
        if (events < 0 || requests < 0) {
            // Without netlink the path cannot be watched; assume it usable rather than never
            // opening the network services.
            log().error("Network path: netlink is not available ({}); assuming a usable path", std::strerror(openError));
            state->closeSockets();
            NetworkPath path;
            path.status = NetworkPath::Status::satisfied;
            state->deliver(path);
            return;
        }
        state->waitForEvents();
        state->readPath(true);
    });
}

void NetlinkPathMonitor::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        state_->handler = nullptr;
    }
    asio::post(state_->context, [state = state_] { state->closeSockets(); });
}

std::optional<NetlinkSnapshot> NetlinkPathMonitor::readSnapshot() {
    const int fd = openRouteSocket(0);
    if (fd < 0) return std::nullopt;
    std::uint32_t sequence = 0;
    auto snapshot = snapshotFrom(fd, sequence);
    ::close(fd);
    return snapshot;
}

}  // namespace orbilane
