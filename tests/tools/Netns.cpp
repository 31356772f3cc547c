#include "Netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace orbilane::testing {

namespace {

int openOwnNamespace() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

// Entering the wrong namespace silently would let a test reach the machine's network.
void enterOrDie(int fd, const std::string& name) {
    if (::setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "netns: cannot enter %s: %s\n", name.c_str(), std::strerror(errno));
        std::abort();
    }
}

bool bringLoopbackUp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(s);
    return ok;
}

bool interfaceRunning(const char* name) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const bool running = ::ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
    ::close(s);
    return running;
}

std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

}  // namespace

// MARK: - Netns

std::unique_ptr<Netns> Netns::create(std::string label) {
    static std::atomic<int> counter{0};
    const std::string name = "orbns-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + label;
    int fd = -1;
    std::string failure;
    // unshare() moves only the calling thread; a throwaway thread keeps ours where it is.
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        fd = openOwnNamespace();
        if (fd < 0) {
            failure = std::string("open: ") + std::strerror(errno);
            return;
        }
        if (!bringLoopbackUp()) failure = "loopback would not come up";
    });
    maker.join();
    if (!failure.empty()) {
        std::fprintf(stderr, "netns: cannot create %s: %s\n", name.c_str(), failure.c_str());
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<Netns>(new Netns(name, fd));
}

Netns::~Netns() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Netns::path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

std::vector<std::string> Netns::wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> result{findProgram("nsenter"), "--net=" + path(), "--"};
    result.insert(result.end(), argv.begin(), argv.end());
    return result;
}

Netns::CommandResult Netns::exec(const std::vector<std::string>& argv) const {
    CommandResult result;
    if (argv.empty()) return result;
    const std::string program = findProgram(argv[0]);
    if (program.empty()) {
        result.output = argv[0] + ": not found";
        return result;
    }
    std::vector<std::string> storage(argv);
    std::vector<char*> args;
    for (auto& arg : storage) args.push_back(arg.data());
    args.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    // Everything the child does before exec must be safe after fork in a threaded process.
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]), ::close(out[1]);
        return result;
    }
    if (pid == 0) {
        if (::setns(fd_, CLONE_NEWNET) != 0) ::_exit(126);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

std::thread Netns::thread(std::function<void()> fn) const {
    return std::thread([fd = fd_, name = name_, fn = std::move(fn)] {
        enterOrDie(fd, name);
        fn();
    });
}

void Netns::run(const std::function<void()>& fn) const { thread(fn).join(); }

// MARK: - ScopedNetns

ScopedNetns::ScopedNetns(const Netns& ns) {
    previous_ = openOwnNamespace();
    if (previous_ < 0) {
        std::fprintf(stderr, "netns: cannot remember the current namespace: %s\n", std::strerror(errno));
        std::abort();
    }
    enterOrDie(ns.fd(), ns.name());
    entered_ = true;
}

ScopedNetns::~ScopedNetns() {
    if (entered_) enterOrDie(previous_, "the previous namespace");
    ::close(previous_);
}

// MARK: - NetnsNetwork

std::unique_ptr<NetnsNetwork> NetnsNetwork::create(int hosts, Options options) {
    if (options.prefixLength < 24 || options.prefixLength > 30) return nullptr;
    if (hosts < 1 || hosts > (1 << (32 - options.prefixLength)) - 2) return nullptr;
    std::unique_ptr<NetnsNetwork> network(new NetnsNetwork());
    network->options_ = options;
    for (int i = 0; i < hosts; ++i) {
        auto ns = Netns::create("h" + std::to_string(i));
        if (!ns) return nullptr;
        network->hosts_.push_back(std::move(ns));
    }
    auto run = [](const Netns& ns, const std::vector<std::string>& argv) {
        auto result = ns.exec(argv);
        if (!result.ok()) {
            std::string line;
            for (const auto& arg : argv) line += arg + " ";
            std::fprintf(stderr, "netns: in %s: %sfailed (%d): %s\n", ns.name().c_str(), line.c_str(), result.status,
                         result.output.c_str());
        }
        return result.ok();
    };
    const std::string lan = interfaceName;
    if (hosts == 2 && !options.bridge) {
        // Made from inside host 0, so not even a failed move can leave an end outside.
        if (!run(network->host(0), {"ip", "link", "add", lan, "type", "veth", "peer", "name", lan, "netns",
                                    network->host(1).path()})) {
            return nullptr;
        }
    } else if (hosts > 1) {
        network->switch_ = Netns::create("sw");
        if (!network->switch_) return nullptr;
        const Netns& sw = *network->switch_;
        if (!run(sw, {"ip", "link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay", "0"})) {
            return nullptr;
        }
        for (int i = 0; i < hosts; ++i) {
            const std::string port = "p" + std::to_string(i);
            if (!run(network->host(i), {"ip", "link", "add", lan, "type", "veth", "peer", "name", port, "netns",
                                        sw.path()}) ||
                !run(sw, {"ip", "link", "set", port, "master", "br0"}) ||
                !run(sw, {"ip", "link", "set", port, "up"})) {
                return nullptr;
            }
        }
        if (!run(sw, {"ip", "link", "set", "br0", "up"})) return nullptr;
    } else {
        // A lone host still gets an interface with an address: a veth whose other end sits in
        // a namespace of its own.
        network->switch_ = Netns::create("peer");
        if (!network->switch_) return nullptr;
        if (!run(network->host(0), {"ip", "link", "add", lan, "type", "veth", "peer", "name", lan, "netns",
                                    network->switch_->path()}) ||
            !run(*network->switch_, {"ip", "link", "set", lan, "up"})) {
            return nullptr;
        }
    }
    for (int i = 0; i < hosts; ++i) {
        if (!run(network->host(i), {"ip", "addr", "add", network->address(i) + "/" + std::to_string(options.prefixLength), "broadcast", "+", "dev", lan}) ||
            !run(network->host(i), {"ip", "link", "set", lan, "up"})) {
            return nullptr;
        }
    }
    // The carrier comes a moment after the link is up (later on a loaded machine); tests start
    // from a settled network.
    constexpr auto carrierPatience = std::chrono::seconds(30);
    for (int i = 0; i < hosts; ++i) {
        bool running = false;
        network->host(i).run([&] {
            const auto deadline = std::chrono::steady_clock::now() + carrierPatience;
            while (!(running = interfaceRunning(interfaceName)) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        });
        if (!running) {
            std::fprintf(stderr, "netns: %s: %s had no carrier within %lld s\n", network->host(i).name().c_str(),
                         interfaceName, static_cast<long long>(carrierPatience.count()));
            return nullptr;
        }
    }
    return network;
}

std::string NetnsNetwork::address(int index) const { return options_.subnet + "." + std::to_string(index + 1); }

bool NetnsNetwork::setLinkUp(int index, bool up) const {
    return host(index).exec({"ip", "link", "set", interfaceName, up ? "up" : "down"}).ok();
}

}  // namespace orbilane::testing
