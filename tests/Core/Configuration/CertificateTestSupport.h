#pragma once
// Helpers for certificate tests: keys, certificates, temp files and the openssl command, which
// checks our output independently of the code under test.

#include "Core/Configuration/Certificate.h"
#include "Core/Configuration/CertificateUtils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

#ifndef ORBILANE_OPENSSL_BIN
#define ORBILANE_OPENSSL_BIN "openssl"
#endif

namespace orbilane::testing {

inline std::string opensslBin() { return ORBILANE_OPENSSL_BIN; }

struct CommandResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// Runs a shell command; every path handed to it is one of ours, without quotes or blanks.
inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A new empty directory under the process's ORBILANE_HOME.
inline std::filesystem::path freshDirectory(const std::string& prefix) {
    const char* home = std::getenv("ORBILANE_HOME");
    std::filesystem::path base = home ? home : std::filesystem::temp_directory_path();
    static int counter = 0;
    std::filesystem::path dir;
    do {
        dir = base / (prefix + "-" + std::to_string(++counter));
    } while (std::filesystem::exists(dir));
    std::filesystem::create_directories(dir);
    return dir;
}

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::shared_ptr<EVP_PKEY> generateRsaKey() {
    return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EvpPkeyDeleter{});
}

// One RSA key shared by the tests that only need some valid key: generating one takes time.
inline EVP_PKEY* sharedTestKey() {
    static std::shared_ptr<EVP_PKEY> key = generateRsaKey();
    return key.get();
}

inline Certificate makeCertificate(const std::string& commonName, EVP_PKEY* key = sharedTestKey(),
                                   double interval = 315360000,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    auto result = CertificateUtils::createSelfSignedCertificate(commonName, key, interval, now);
    if (!result) {
        ADD_FAILURE() << "certificate not built: " << result.error().description();
        return Certificate();
    }
    return *result;
}

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0,
                                                 int second = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace orbilane::testing
