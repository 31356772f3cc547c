#include "RemoteDisplay/DisplayStreamReceiver.h"

#include "Platform/Log.h"
#include "Platform/SerialQueue.h"
#include "RemoteDisplay/DisplayPacket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace orbilane {
namespace {

constexpr std::size_t kBatch = 32;
constexpr std::size_t kBufferSize = 2048;

}  // namespace

struct DisplayStreamReceiver::State {
    Options options;
    AccessUnitHandler onAccessUnit;
    std::function<void()> onKeyframeNeeded;
    std::unique_ptr<SerialQueue> queue;
    std::unique_ptr<FrameReassembler> reassembler;

    // Held while the queue waits for and handles datagrams, so that stop() returns only once
    // no callback runs and the socket is out of use.
    std::mutex runMutex;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> fd{-1};
    int wakeFd = -1;

    std::mutex allowedMutex;
    std::vector<in_addr_t> allowed;
    std::atomic<bool> lockOntoFirstSender{false};
    std::atomic<std::size_t> maxFrameBytes{0};

    // Receive buffers, reused.
    std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(kBatch * kBufferSize);

    ~State() {
        const int socket = fd.exchange(-1);
        if (socket >= 0) ::close(socket);
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

DisplayStreamReceiver::DisplayStreamReceiver(AccessUnitHandler onAccessUnit, std::function<void()> onKeyframeNeeded,
                                             Options options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    if (!state_->options.clock) state_->options.clock = [] { return Clock::now(); };
    state_->maxFrameBytes.store(state_->options.limits.maxFrameBytes);
    state_->onAccessUnit = std::move(onAccessUnit);
    state_->onKeyframeNeeded = std::move(onKeyframeNeeded);
}

std::shared_ptr<DisplayStreamReceiver> DisplayStreamReceiver::create(AccessUnitHandler onAccessUnit,
                                                                     std::function<void()> onKeyframeNeeded,
                                                                     Options options) {
    return std::shared_ptr<DisplayStreamReceiver>(
        new DisplayStreamReceiver(std::move(onAccessUnit), std::move(onKeyframeNeeded), std::move(options)));
}

std::shared_ptr<DisplayStreamReceiver> DisplayStreamReceiver::create(AccessUnitHandler onAccessUnit,
                                                                     std::function<void()> onKeyframeNeeded) {
    return create(std::move(onAccessUnit), std::move(onKeyframeNeeded), Options{});
}

DisplayStreamReceiver::~DisplayStreamReceiver() {
    stop();
}

bool DisplayStreamReceiver::start() {
    auto& st = *state_;
    if (st.started.exchange(true) || st.stopped.load()) return false;
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        Logger::services().error("Viewer could not create a UDP socket");
        return false;
    }
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int bufferSize = st.options.receiveBufferBytes;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    if (::inet_pton(AF_INET, st.options.bindAddress.c_str(), &address.sin_addr) != 1 ||
        ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Logger::services().error("Viewer could not bind a UDP port");
        ::close(socket);
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    st.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st.wakeFd < 0) {
        Logger::services().error("Viewer could not bind a UDP port");
        ::close(socket);
        return false;
    }
    boundPort_.store(ntohs(address.sin_port), std::memory_order_relaxed);
    st.fd.store(socket);

    auto weakSelf = weak_from_this();
    st.reassembler = std::make_unique<FrameReassembler>(
        FrameReassembler::Callbacks{
            [weakSelf, &st](AccessUnit&& unit, bool keyframe) {
                if (auto self = weakSelf.lock()) self->framesCompleted_.fetch_add(1, std::memory_order_relaxed);
                if (st.onAccessUnit) st.onAccessUnit(std::move(unit), keyframe);
            },
            [weakSelf, &st] {
                if (auto self = weakSelf.lock()) self->keyframeRequests_.fetch_add(1, std::memory_order_relaxed);
                if (st.onKeyframeNeeded) st.onKeyframeNeeded();
            }},
        st.options.limits);
    st.queue = std::make_unique<SerialQueue>("org.zentrovia.Orbilane.displayrecv");
    st.queue->post([self = shared_from_this()] { self->readLoop(); });
    Logger::services().info("Remote desktop viewer listening on UDP {}", boundPort());
    return true;
}

void DisplayStreamReceiver::readLoop() {
    // Runs on the queue. Waits for datagrams without holding the receiver, so an owner that lets
    // go of it ends the wait through stop() in the destructor.
    std::shared_ptr<State> st = state_;
    std::weak_ptr<DisplayStreamReceiver> weakSelf = weak_from_this();
    // Drop the strong reference the first post carried.
    st->queue->post([weakSelf, st] {
        for (;;) {
            // Held through the wait too: the socket stays in use until poll returns, and stop()
            // closes it only after that.
            std::lock_guard run(st->runMutex);
            if (st->stopped.load()) return;
            pollfd fds[2] = {{st->fd.load(), POLLIN, 0}, {st->wakeFd, POLLIN, 0}};
            // A frame left in the middle is given up once the sender has been quiet a while.
            const auto expiry = std::chrono::duration_cast<std::chrono::milliseconds>(FrameReassembler::kIdleFrameTimeout);
            const int ready = ::poll(fds, 2, st->reassembler->holdsFrame() ? static_cast<int>(expiry.count()) : -1);
            if (ready < 0 && errno != EINTR) return;
            if (st->stopped.load()) return;
            if (ready == 0) {
                st->reassembler->expire(st->options.clock());
                break;
            }
            auto self = weakSelf.lock();
            if (!self) return;
            const int socket = st->fd.load();
            std::array<mmsghdr, kBatch> messages{};
            std::array<iovec, kBatch> vectors{};
            std::array<sockaddr_in, kBatch> sources{};
            for (;;) {
                for (std::size_t i = 0; i < kBatch; ++i) {
                    vectors[i] = {st->buffers.data() + i * kBufferSize, kBufferSize};
                    messages[i].msg_hdr = {};
                    messages[i].msg_hdr.msg_iov = &vectors[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                    messages[i].msg_hdr.msg_name = &sources[i];
                    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                }
                const int count = ::recvmmsg(socket, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
                if (count < 1) break;
                st->reassembler->setMaxFrameBytes(st->maxFrameBytes.load(std::memory_order_relaxed));
                std::vector<in_addr_t> allowed;
                {
                    std::lock_guard lock(st->allowedMutex);
                    allowed = st->allowed;
                }
                for (int i = 0; i < count && !st->stopped.load(); ++i) {
                    const std::span<const std::uint8_t> datagram(st->buffers.data() + i * kBufferSize,
                                                                 std::min<std::size_t>(messages[i].msg_len, kBufferSize));
                    if (allowed.empty() && st->lockOntoFirstSender.load() && DisplayPacket::hasMagic(datagram)) {
                        std::lock_guard lock(st->allowedMutex);
                        if (st->allowed.empty()) st->allowed.push_back(sources[i].sin_addr.s_addr);
                        allowed = st->allowed;
                    }
                    if (!allowed.empty() &&
                        std::find(allowed.begin(), allowed.end(), sources[i].sin_addr.s_addr) == allowed.end()) {
                        self->foreignDatagrams_.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    if (DisplayPacket::hasMagic(datagram)) self->packetsReceived_.fetch_add(1, std::memory_order_relaxed);
                    st->reassembler->handle(datagram, st->options.clock());
                }
                if (static_cast<std::size_t>(count) < kBatch) break;
            }
            // Let other work of the queue run between readiness events.
            break;
        }
        if (!st->stopped.load()) {
            if (auto self = weakSelf.lock()) self->readLoop();
        }
    });
}

void DisplayStreamReceiver::stop() {
    auto& st = *state_;
    if (st.stopped.exchange(true)) return;
    if (st.wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(st.wakeFd, &one, sizeof one);
    }
    if (st.queue && st.queue->isMainThread()) {
        const int socket = st.fd.exchange(-1);
        if (socket >= 0) ::close(socket);
        return;
    }
    std::lock_guard run(st.runMutex);
    const int socket = st.fd.exchange(-1);
    if (socket >= 0) ::close(socket);
}

void DisplayStreamReceiver::setAllowedSources(const std::vector<std::string>& ipv4Addresses) {
    std::vector<in_addr_t> parsed;
    for (const auto& text : ipv4Addresses) {
        in_addr address{};
        if (::inet_pton(AF_INET, text.c_str(), &address) == 1) parsed.push_back(address.s_addr);
    }
    std::lock_guard lock(state_->allowedMutex);
    state_->allowed = std::move(parsed);
}

void DisplayStreamReceiver::lockOntoFirstSender() { state_->lockOntoFirstSender.store(true); }

void DisplayStreamReceiver::setPictureSize(int width, int height) {
    state_->maxFrameBytes.store(FrameReassembler::maxFrameBytesFor(width, height), std::memory_order_relaxed);
}

std::size_t DisplayStreamReceiver::maxFrameBytes() const { return state_->maxFrameBytes.load(std::memory_order_relaxed); }

std::vector<std::string> DisplayStreamReceiver::addresses() {
    return addresses(NetworkUtils::localAddresses());
}

std::vector<std::string> DisplayStreamReceiver::addresses(const std::vector<NetworkUtils::LocalAddressInfo>& interfaces) {
    std::vector<std::string> out;
    for (const auto& entry : interfaces) {
        const std::string& text = entry.ipString;
        if (text.find('.') == std::string::npos || text.rfind("127.", 0) == 0) continue;
        out.push_back(text);
    }
    return out;
}

}  // namespace orbilane
