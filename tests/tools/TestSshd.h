#pragma once
// The OpenSSH sshd that scripts/services-up starts for the SFTP tests (127.0.0.1:2222, a
// throwaway user whose home is under the services' state folder). Tests that need it call
// TestSshd::require(), which fails the test with the reason when the server is not there
// (run the tests through scripts/test).

#include "Files/SftpSession.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace orbilane::testing {

struct TestSshd {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    unsigned uid = 0;
    std::filesystem::path home;
    std::filesystem::path otherHostKey;  // public key of another host key, for refusals
    std::filesystem::path clientKey;     // a key the user's authorized_keys accepts
    std::filesystem::path log;           // sshd's own log (-e): one "Accepted ..." line per login

    // The server, or a failure of the running test saying why there is none.
    static std::optional<TestSshd> require() {
        const char* port = std::getenv("ORBILANE_TEST_SSHD_PORT");
        if (!port) {
            const char* why = std::getenv("ORBILANE_TEST_SSHD_ERROR");
            ADD_FAILURE() << "no test sshd: "
                          << (why ? why : "ORBILANE_TEST_SSHD_PORT is not set; run the tests through scripts/test");
            return std::nullopt;
        }
        TestSshd sshd;
        sshd.port = static_cast<std::uint16_t>(std::atoi(port));
        sshd.user = std::getenv("ORBILANE_TEST_SSHD_USER");
        sshd.password = std::getenv("ORBILANE_TEST_SSHD_PASSWORD");
        sshd.uid = static_cast<unsigned>(std::atoi(std::getenv("ORBILANE_TEST_SSHD_UID")));
        sshd.home = std::getenv("ORBILANE_TEST_SSHD_HOME");
        sshd.otherHostKey = std::getenv("ORBILANE_TEST_SSHD_OTHER_KEY");
        sshd.clientKey = std::getenv("ORBILANE_TEST_SSHD_CLIENT_KEY");
        if (const char* log = std::getenv("ORBILANE_TEST_SSHD_LOG")) sshd.log = log;
        return sshd;
    }

    // The client ports of the logins the log shows so far ("Accepted password for USER from
    // 127.0.0.1 port PORT ssh2"). Tests run side by side on this server, so a test counts the
    // logins of its own connections by their ports.
    std::set<std::uint16_t> acceptedPorts() const {
        std::set<std::uint16_t> ports;
        std::ifstream in(log);
        const std::string mark = " for " + user + " from 127.0.0.1 port ";
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("Accepted ")) continue;
            const auto at = line.find(mark);
            if (at == std::string::npos) continue;
            ports.insert(static_cast<std::uint16_t>(std::atoi(line.c_str() + at + mark.size())));
        }
        return ports;
    }

    SftpEndpoint endpoint(const std::filesystem::path& knownHosts) const {
        return {"127.0.0.1", port, user, password, knownHosts.string()};
    }

    // A fresh folder in the user's home, owned by the user, for one test.
    std::filesystem::path folder(const std::string& name) const {
        const auto dir = home / name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        own(dir);
        return dir;
    }
    void writeFile(const std::filesystem::path& path, const std::string& data) const {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << data;
        own(path.parent_path());
        own(path);
    }
    void makeFolder(const std::filesystem::path& path) const {
        std::filesystem::create_directories(path);
        own(path);
    }
    void own(const std::filesystem::path& path) const {
        if (::lchown(path.c_str(), uid, uid) != 0) ADD_FAILURE() << "cannot hand " << path << " to the test user";
    }
};

}  // namespace orbilane::testing
