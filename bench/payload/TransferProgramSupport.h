#pragma once
// What the whole-program transfer benches share: the loopback-only guard, peak memory, the
// identities the parent makes once and every child reads, the suite our engines agree on, and
// the median (min–max) figures they print.

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Network/TlsEngine.h"
#include "payload/TlsPumps.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace orbilane::bench {

inline bool onlyLoopbackInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool onlyLoopback = true;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if ((entry->ifa_flags & IFF_LOOPBACK) == 0) onlyLoopback = false;
    }
    freeifaddrs(list);
    return onlyLoopback;
}

// True on loopback alone; otherwise says how to run `program` in a private network namespace.
inline bool onlyLoopbackOrSayHow(const char* program, const char* self) {
    if (onlyLoopbackInterfaces()) return true;
    std::fprintf(stderr,
                 "%s: interfaces other than loopback exist; run it in a private network "
                 "namespace:\n  unshare --net -- bash -c 'ip link set lo up && %s'\n",
                 program, self);
    return false;
}

inline double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// What `self arguments...` wrote to stdout by the time it ended; empty when it could not start.
// Each measurement runs in a child of its own, so that its peak memory is its own.
inline std::string childOutput(const std::string& self, const std::vector<std::string>& arguments) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    std::vector<char*> args = {const_cast<char*>(self.c_str())};
    for (const auto& argument : arguments) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = ::read(pipe[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, n);
    ::close(pipe[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    return output;
}

inline Identity makeIdentity(const char* name) {
    Identity identity;
    identity.privateKey.reset(EVP_RSA_gen(2048), EvpPkeyDeleter{});
    auto certificate = CertificateUtils::createSelfSignedCertificate(name, identity.privateKey.get(), 86400);
    if (certificate) identity.certificate = *certificate;
    return identity;
}

inline void writeBytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void saveIdentity(const std::filesystem::path& dir, const char* name, const Identity& identity) {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(identity.privateKey.get(), &der);
    writeBytes(dir / (std::string(name) + ".key"), der, static_cast<std::size_t>(length));
    OPENSSL_free(der);
    writeBytes(dir / (std::string(name) + ".crt"), identity.certificate.der().data(), identity.certificate.der().size());
}

inline Identity loadIdentity(const std::filesystem::path& dir, const char* name) {
    Identity identity;
    const auto key = readBytes(dir / (std::string(name) + ".key"));
    const unsigned char* cursor = key.data();
    identity.privateKey.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key.size())), EvpPkeyDeleter{});
    identity.certificate = Certificate(readBytes(dir / (std::string(name) + ".crt")));
    return identity;
}

// The suite our engines agree on.
// Runs `count` transfers of `size` bytes through the bare OpenSSL pumps, with the two identities
// as a link presents them.
inline bool runPumpsWith(PumpKind kind, const Identity& host, const Identity& peer, const std::string& suite,
                         int count, std::uint64_t size) {
    auto toX509 = [](const Identity& identity) {
        const unsigned char* cursor = identity.certificate.der().data();
        return d2i_X509(nullptr, &cursor, static_cast<long>(identity.certificate.der().size()));
    };
    PumpSetup setup;
    setup.server = {toX509(host), host.privateKey.get()};
    setup.client = {toX509(peer), peer.privateKey.get()};
    setup.suite = suite;
    const bool ok = runPumps(kind, setup, count, size);
    X509_free(setup.server.certificate);
    X509_free(setup.client.certificate);
    return ok;
}

inline std::string negotiatedSuite(const Identity& host, const Identity& peer) {
    auto accept = [](const std::vector<X509Ptr>&) { return true; };
    auto server = TlsEngine::create(TLSRole::server, host, accept);
    auto client = TlsEngine::create(TLSRole::client, peer, accept);
    if (!server || !client) return {};
    std::string plaintext;
    for (int round = 0; round < 10; ++round) {
        client.value()->process(plaintext);
        std::string wire = client.value()->takeOutput();
        server.value()->feed(wire.data(), wire.size());
        server.value()->process(plaintext);
        wire = server.value()->takeOutput();
        client.value()->feed(wire.data(), wire.size());
    }
    return server.value()->cipherName();
}

struct Stats {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Stats stats(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

inline std::string show(const Stats& s, const char* format) {
    char text[128];
    char range[96];
    std::snprintf(text, sizeof(text), format, s.median);
    std::string result = text;
    std::snprintf(range, sizeof(range), format, s.min);
    result += " (";
    result += range;
    std::snprintf(range, sizeof(range), format, s.max);
    result += "–";
    result += range;
    result += ")";
    return result;
}

inline void printLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("Load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace orbilane::bench
