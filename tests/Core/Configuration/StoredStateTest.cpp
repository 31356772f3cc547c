// Start-up over damaged settings and key-store files: each start keeps or recovers the host id,
// its identity and the pairings where a good copy exists, logs what happened and keeps what was
// damaged; writes killed half-way leave a readable file and no temporaries after the next start.

#include "Core/Configuration/Configuration.h"

#include "Core/Configuration/CertificateTestSupport.h"
#include "Core/Configuration/CertificateUtils.h"
#include "LogCapture.h"
#include "MemoryKeychain.h"
#include "Platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Class = KeychainItemClass;

constexpr const char* peerId = "phone_1";

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t temporariesIn(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++count;
    }
    return count;
}

// Takes from this thread, while alive, the capabilities that let root read any file, so that
// a file of mode 000 is unreadable here too.
class WithoutReadOverride {
public:
    WithoutReadOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutReadOverride() {
        if (dropped_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// What one start of the program finds.
struct Started {
    std::string hostId;
    std::optional<Identity> identity;
    std::map<std::string, bool> paired;  // device id: paired with its certificate in the key store
};

class StoredStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = testing::freshDirectory("stored-state");
        settings_ = root_ / "config" / "org.zentrovia.Orbilane.json";
        keychainDir_ = root_ / "keychain";
    }

    // Start-up as the program does it: the store, the key store, the configuration over both,
    // the host identity and the known devices.
    Started start() {
        auto keychain = std::make_shared<FileKeychain>(keychainDir_);
        Configuration config(std::make_shared<UserDefaults>(settings_), {keychain, nullptr, nullptr});
        Started started{config.hostDeviceId(), config.hostCertificate(), {}};
        for (const auto& device : config.knownDeviceConfigs()) {
            started.paired[device->deviceId()] = device->isPaired() && device->certificate().has_value();
        }
        return started;
    }

    // A first start that pairs a device, then one more write, so that the previous copy of
    // the settings holds the host id and the pairing too.
    Started history() {
        {
            auto keychain = std::make_shared<FileKeychain>(keychainDir_);
            auto defaults = std::make_shared<UserDefaults>(settings_);
            Configuration config(defaults, {keychain, nullptr, nullptr});
            EXPECT_TRUE(config.hostCertificate());
            auto device = config.deviceConfig(peerId);
            device->setCertificate(testing::makeCertificate(peerId));
            device->setIsPaired(true);
            defaults->set("launchOnLogin", false);
        }
        auto started = start();
        EXPECT_EQ(started.paired, (std::map<std::string, bool>{{peerId, true}}));
        return started;
    }

    fs::path corrupt(const fs::path& path) const { return fs::path(path.string() + ".corrupt"); }

    fs::path root_;
    fs::path settings_;
    fs::path keychainDir_;
};

struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    bool unreadableByPermission = false;
};

std::vector<Damage> damages() {
    auto replaceWith = [](std::string text) {
        return [text](const fs::path& path) {
            fs::remove(path);
            std::ofstream(path, std::ios::binary) << text;
        };
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    return {
        {"empty", replaceWith("")},
        {"truncated", [](const fs::path& path) {
             const auto text = contents(path);
             std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() / 2);
         }},
        {"invalid UTF-8", replaceWith("{\"hostDeviceId\": \"\xff\xfe\"}")},
        {"not an object", replaceWith("[1, 2, 3]")},
        {"nested too deep", replaceWith("{\"deep\": " + deep + "}")},
        {"nested too deep, host id kept", [deep](const fs::path& path) {
             auto text = contents(path);
             text.insert(text.rfind('}'), ", \"deep\": " + deep);
             std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
         }},
        {"huge", [](const fs::path& path) {
             auto text = contents(path);
             text.append(UserDefaults::maxFileSize + 1 - text.size(), ' ');  // still valid JSON
             std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
         }},
        {"symlink to a device", [](const fs::path& path) {
             fs::remove(path);
             fs::create_symlink("/dev/zero", path);
         }},
        {"a FIFO", [](const fs::path& path) {
             fs::remove(path);
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         }},
        {"a directory", [](const fs::path& path) {
             fs::remove(path);
             fs::create_directory(path);
         }},
        {"unreadable permissions", [](const fs::path& path) { fs::permissions(path, fs::perms::none); }, true},
    };
}

TEST_F(StoredStateTest, DamagedSettingsAreRecoveredFromThePreviousCopy) {
    for (const auto& damage : damages()) {
        SCOPED_TRACE(damage.name);
        fs::remove_all(root_);
        const Started before = history();
        damage.apply(settings_);

        testing::LogCapture logs;
        Started after;
        {
            std::optional<WithoutReadOverride> reduced;
            if (damage.unreadableByPermission) reduced.emplace();
            after = start();
        }
        EXPECT_EQ(after.hostId, before.hostId);
        EXPECT_EQ(after.paired, before.paired);
        ASSERT_TRUE(after.identity);
        EXPECT_EQ(after.identity->certificate, before.identity->certificate);
        EXPECT_TRUE(logs.contains("config", "moved aside to " + corrupt(settings_).string()));
        EXPECT_TRUE(logs.contains("config", "recovered " + settings_.string()));
        EXPECT_TRUE(fs::exists(fs::symlink_status(corrupt(settings_)))) << "the damaged file is kept";

        // The file is whole again: the next start reads it without help.
        logs.clear();
        EXPECT_EQ(start().hostId, before.hostId);
        EXPECT_FALSE(logs.contains("config", "cannot be read"));
    }
}

TEST_F(StoredStateTest, WithBothCopiesDamagedTheStartIsFreshAndBothAreKept) {
    const Started before = history();
    const auto previous = fs::path(settings_.string() + ".previous");
    std::ofstream(settings_, std::ios::trunc) << "{\"hostDeviceId\": ";
    std::ofstream(previous, std::ios::trunc) << "[]";

    testing::LogCapture logs;
    const Started after = start();
    EXPECT_NE(after.hostId, before.hostId);
    EXPECT_TRUE(after.paired.empty());
    EXPECT_EQ(contents(corrupt(settings_)), "{\"hostDeviceId\": ");
    EXPECT_EQ(contents(corrupt(previous)), "[]");
    EXPECT_TRUE(logs.contains("config", "no readable copy of " + settings_.string()));
}

TEST_F(StoredStateTest, SettingsGrownPastWhatAStartReadsNeverCostTheHostIdOrThePairings) {
    const Started before = history();
    {
        // Every peer that completes a link leaves a record with the name it announced: a peer
        // announcing ever new ids grows the settings without end.
        auto defaults = std::make_shared<UserDefaults>(settings_);
        Configuration config(defaults, {std::make_shared<FileKeychain>(keychainDir_), nullptr, nullptr});
        const std::string name(256 * 1024, 'n');
        testing::LogCapture logs;
        for (std::size_t i = 0; i < UserDefaults::maxFileSize / name.size() + 2; ++i) {
            config.deviceConfig("stranger_" + std::to_string(i))->setName(name);
        }
        EXPECT_TRUE(logs.contains("config", "not writing " + settings_.string()));
    }

    testing::LogCapture logs;
    const Started after = start();
    EXPECT_EQ(after.hostId, before.hostId);
    ASSERT_TRUE(after.identity);
    EXPECT_EQ(after.identity->certificate, before.identity->certificate);
    const auto pairing = after.paired.find(peerId);
    EXPECT_TRUE(pairing != after.paired.end() && pairing->second) << "the pairing is kept";
    EXPECT_FALSE(logs.contains("config", "cannot be read"));
    EXPECT_FALSE(fs::exists(corrupt(settings_)));
}

// Every file of the key-store directory with its content.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files[entry.path().filename()] = entry.is_regular_file() ? contents(entry.path()) : "<not a file>";
    }
    return files;
}

TEST_F(StoredStateTest, DamagedHostIdentityIsKeptAsideAndReplacedWithAnError) {
    const auto otherKeyPem = [] {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), testing::sharedTestKey(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(length));
    }();
    const struct {
        const char* name;
        Class cls;
        std::function<void(const fs::path&)> apply;
        const char* reason;
    } cases[] = {
        {"truncated private key", Class::privateKey,
         [](const fs::path& path) {
             const auto text = contents(path);
             std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() / 2);
         },
         "its private key is not a PEM key"},
        {"garbage certificate", Class::certificate,
         [](const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::trunc) << "\x30\x82garbage"; },
         "its certificate is not X.509 DER"},
        {"another identity's key", Class::privateKey,
         [&](const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::trunc) << otherKeyPem; },
         "its private key is not its certificate's"},
        {"certificate replaced by a directory", Class::certificate,
         [](const fs::path& path) {
             fs::remove(path);
             fs::create_directory(path);
         },
         "its certificate cannot be read"},
        {"private key missing", Class::privateKey, [](const fs::path& path) { fs::remove(path); },
         "its private key is missing"},
        {"private key a symlink to a device", Class::privateKey,
         [](const fs::path& path) {
             fs::remove(path);
             fs::create_symlink("/dev/zero", path);
         },
         "its private key cannot be read"},
        {"certificate larger than any item", Class::certificate,
         [](const fs::path& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << std::string(FileKeychain::maxItemSize, '\0');
         },
         "its certificate cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        const Started before = history();
        std::set<std::string> identityFiles;
        for (Class cls : {Class::identity, Class::certificate, Class::privateKey}) {
            identityFiles.insert(
                FileKeychain(keychainDir_).itemPath(cls, Configuration::defaultHostCertificateName).filename());
        }
        c.apply(FileKeychain(keychainDir_).itemPath(c.cls, Configuration::defaultHostCertificateName));
        const auto damaged = filesIn(keychainDir_);

        testing::LogCapture logs;
        const Started after = start();
        ASSERT_TRUE(after.identity);
        EXPECT_NE(after.identity->certificate, before.identity->certificate);
        EXPECT_EQ(after.hostId, before.hostId);
        EXPECT_EQ(after.paired, before.paired);
        EXPECT_TRUE(logs.contains("config", c.reason));
        EXPECT_TRUE(logs.contains("config", "paired devices will refuse this host until their pairings are renewed"));

        // Every damaged item is still there, unchanged, under a name of its own.
        const auto now = filesIn(keychainDir_);
        for (const auto& [name, content] : damaged) {
            if (!identityFiles.count(name)) {
                EXPECT_EQ(now.at(name), content) << name << " belongs to another label";
                continue;
            }
            ASSERT_TRUE(now.count(name + ".damaged")) << name;
            EXPECT_EQ(now.at(name + ".damaged"), content) << name;
        }

        // The new identity stays.
        logs.clear();
        EXPECT_EQ(start().identity->certificate, after.identity->certificate);
        EXPECT_FALSE(logs.contains("config", "damaged"));
    }
}

TEST_F(StoredStateTest, DamagedIdentityThatCannotBeSetAsideIsNeverOverwritten) {
    const std::string label = Configuration::defaultHostCertificateName;
    auto defaults = std::make_shared<UserDefaults>();
    testing::MemoryKeychain made;
    ASSERT_TRUE(Configuration(defaults, {std::shared_ptr<Keychain>(&made, [](Keychain*) {}), nullptr, nullptr})
                    .hostCertificate());

    // The next start finds the certificate garbled, and the key store refuses to move it.
    auto keychain = std::make_shared<testing::MemoryKeychain>();
    for (Class cls : {Class::identity, Class::privateKey}) keychain->put(cls, label, *made.find(cls, label));
    keychain->put(Class::certificate, label, {0x30, 0x00});
    keychain->failNext(Class::certificate, testing::MemoryKeychain::Operation::setAside, KeychainStatus::ioError);

    testing::LogCapture logs;
    Configuration config(defaults, {keychain, nullptr, nullptr});
    EXPECT_FALSE(config.hostCertificate());
    EXPECT_TRUE(logs.contains("config", "cannot be set aside"));
    EXPECT_EQ(keychain->find(Class::certificate, label), (std::vector<std::uint8_t>{0x30, 0x00}));
    EXPECT_EQ(keychain->find(Class::privateKey, label), made.find(Class::privateKey, label));
    EXPECT_TRUE(keychain->contains(Class::identity, label)) << "the label still reads as damaged";
    for (const auto& call : keychain->calls()) {
        EXPECT_NE(call.operation, testing::MemoryKeychain::Operation::add) << "nothing new is stored";
    }
}

// A child that writes the settings and the key store as fast as it can until it is killed.
[[noreturn]] void writeUntilKilled(const fs::path& settings, const fs::path& keychainDir) {
    UserDefaults defaults(settings);
    FileKeychain keychain(keychainDir);
    const std::vector<std::uint8_t> item(200 * 1024, 0x42);
    for (int round = 0;; ++round) {
        defaults.set("blob", std::string(3 * 1024 * 1024, static_cast<char>('a' + round % 26)));
        defaults.set("round", round);
        (void)keychain.add(Class::certificate, "scratch", item);
        (void)keychain.remove(Class::certificate, "scratch");
    }
}

TEST_F(StoredStateTest, KillDuringWritesLeavesAReadableFileAndNoTemporariesAfterTheNextStart) {
    const std::string hostId = start().hostId;
    int killedMidWrite = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (int round = 0; round < 20 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) writeUntilKilled(settings_, keychainDir_);

        // Killed while a temporary exists, which is in the middle of a write.
        const auto roundDeadline = std::chrono::steady_clock::now() + 10s;
        while (temporariesIn(settings_.parent_path()) + temporariesIn(keychainDir_) == 0 &&
               std::chrono::steady_clock::now() < roundDeadline) {
            std::this_thread::sleep_for(100us);
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (temporariesIn(settings_.parent_path()) + temporariesIn(keychainDir_) > 0) ++killedMidWrite;

        testing::LogCapture logs;
        EXPECT_EQ(start().hostId, hostId);
        EXPECT_FALSE(logs.contains("config", "cannot be read"));
        EXPECT_EQ(temporariesIn(settings_.parent_path()), 0u);
        EXPECT_EQ(temporariesIn(keychainDir_), 0u);
        EXPECT_FALSE(fs::exists(corrupt(settings_)));
    }
    EXPECT_GT(killedMidWrite, 0) << "no kill ever came in the middle of a write";
}

}  // namespace
}  // namespace orbilane
