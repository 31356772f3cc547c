#include "Core/Configuration/Configuration.h"

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Utils/Json.h"
#include "Core/Utils/Result.h"
#include "Platform/LoginItemService.h"
#include "Platform/Log.h"
#include "Platform/UserNotificationCenter.h"

#include <fmt/ranges.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <tuple>
#include <unistd.h>

namespace orbilane {

using Json = nlohmann::json;

namespace {

constexpr std::string_view deviceKeyPrefix = "com/orbilane/device/";

bool isHostCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first non-empty PRETTY_HOSTNAME of /etc/machine-info, else the kernel's host name.
std::string computerName() {
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return {};
}

}  // namespace

std::string percentEncodeHost(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isHostCharacter(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// MARK: - DeviceConfiguration

const char* DeviceConfiguration::key(Property property) {
    switch (property) {
        case Property::name: return "name";
        case Property::type: return "type";
        case Property::isPaired: return "isPaired";
        case Property::certificateName: return "certificateName";
        case Property::hwAddresses: return "hwAddresses";
        case Property::lastSeen: return "lastSeen";
    }
    return "";
}

DeviceConfiguration::DeviceConfiguration(std::string deviceId, std::shared_ptr<UserDefaults> userDefaults,
                                         std::shared_ptr<Keychain> keychain)
    : deviceId_(std::move(deviceId)), userDefaults_(std::move(userDefaults)), keychain_(std::move(keychain)) {}

std::shared_ptr<DeviceConfiguration> DeviceConfiguration::create(std::string deviceId,
                                                                 std::shared_ptr<UserDefaults> userDefaults,
                                                                 std::shared_ptr<Keychain> keychain) {
    std::shared_ptr<DeviceConfiguration> config(
        new DeviceConfiguration(std::move(deviceId), std::move(userDefaults), std::move(keychain)));
    config->load();
    // Another object of the same device may save; follow it. Weak, as the store may outlive us.
    std::weak_ptr<DeviceConfiguration> weak = config;
    config->observation_ = config->userDefaults_->observe(configKey(config->deviceId_), [weak](const std::string&) {
        if (auto self = weak.lock()) self->load();
    });
    return config;
}

DeviceConfiguration::~DeviceConfiguration() = default;

std::string DeviceConfiguration::configKey(const std::string& deviceId) {
    return std::string(deviceKeyPrefix) + percentEncodeHost(deviceId);
}

std::string DeviceConfiguration::defaultCertificateName(const std::string& deviceId) {
    return "Orbilane Client (" + percentEncodeHost(deviceId) + ")";
}

bool DeviceConfiguration::isDeviceConfigKey(std::string_view key) {
    return key.substr(0, deviceKeyPrefix.size()) == deviceKeyPrefix;
}

std::string DeviceConfiguration::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void DeviceConfiguration::setName(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        if (name_ == name) return;
        name_ = name;
    }
    save();
}

DeviceType DeviceConfiguration::type() const {
    std::lock_guard lock(mutex_);
    return type_;
}

void DeviceConfiguration::setType(DeviceType type) {
    {
        std::lock_guard lock(mutex_);
        if (type_ == type) return;
        type_ = type;
    }
    save();
}

bool DeviceConfiguration::isPaired() const {
    std::lock_guard lock(mutex_);
    return isPaired_;
}

void DeviceConfiguration::setIsPaired(bool paired) {
    {
        std::lock_guard lock(mutex_);
        if (isPaired_ == paired) return;
        isPaired_ = paired;
    }
    save();
}

std::string DeviceConfiguration::certificateName() const {
    std::lock_guard lock(mutex_);
    return certificateName_;
}

void DeviceConfiguration::setCertificateName(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        if (certificateName_ == name) return;
        certificateName_ = name;
    }
    save();
}

std::vector<std::string> DeviceConfiguration::hwAddresses() const {
    std::lock_guard lock(mutex_);
    return hwAddresses_;
}

void DeviceConfiguration::setHwAddresses(const std::vector<std::string>& addresses) {
    {
        std::lock_guard lock(mutex_);
        if (hwAddresses_ == addresses) return;
        hwAddresses_ = addresses;
    }
    save();
}

void DeviceConfiguration::addHwAddress(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        if (std::find(hwAddresses_.begin(), hwAddresses_.end(), address) != hwAddresses_.end()) return;
        hwAddresses_.push_back(address);
    }
    save();
}

std::int64_t DeviceConfiguration::lastSeen() const {
    std::lock_guard lock(mutex_);
    return lastSeen_;
}

void DeviceConfiguration::setLastSeen(std::int64_t stamp) {
    {
        std::lock_guard lock(mutex_);
        if (lastSeen_ == stamp) return;
        lastSeen_ = stamp;
    }
    save();
}

std::optional<Certificate> DeviceConfiguration::certificate() const {
    const std::string label = certificateName();
    if (label.empty() || !keychain_) return std::nullopt;
    return CertificateUtils::certificate(*keychain_, label);
}

void DeviceConfiguration::setCertificate(const std::optional<Certificate>& certificate) {
    if (!keychain_) {
        Logger::config().error("Failed to update certificate: {}", "no key store");
        return;
    }
    if (certificateName().empty() && certificate) setCertificateName(defaultCertificateName(deviceId_));
    const std::string label = certificateName();
    if (!label.empty()) CertificateUtils::deleteCertificate(*keychain_, label);
    if (!certificate) {
        setCertificateName("");
        return;
    }
    auto added = CertificateUtils::addCertificate(*keychain_, *certificate, label, false);
    if (!added) Logger::config().error("Failed to update certificate: {}", added.error().description());
}

std::optional<Identity> DeviceConfiguration::hostCertificate() const {
    return Configuration::hostCertificate(userDefaults_, keychain_);
}

void DeviceConfiguration::load() {
    auto record = userDefaults_->object(configKey(deviceId_));
    std::lock_guard lock(mutex_);
    if (isLoading_) return;
    isLoading_ = true;
    if (record && record->is_object()) {
        const Json& r = *record;
        if (auto it = r.find(key(Property::name)); it != r.end() && it->is_string()) name_ = it->get<std::string>();
        if (auto it = r.find(key(Property::type)); it != r.end() && it->is_string()) {
            if (auto type = deviceTypeFromString(it->get<std::string>())) type_ = *type;
        }
        if (auto it = r.find(key(Property::isPaired)); it != r.end() && it->is_boolean()) isPaired_ = it->get<bool>();
        if (auto it = r.find(key(Property::certificateName)); it != r.end() && it->is_string()) {
            certificateName_ = it->get<std::string>();
        }
        if (auto it = r.find(key(Property::hwAddresses)); it != r.end() && it->is_array()) {
            bool allStrings = std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); });
            if (allStrings) hwAddresses_ = it->get<std::vector<std::string>>();
        }
        if (auto it = r.find(key(Property::lastSeen)); it != r.end() && it->is_number_integer()) {
            lastSeen_ = it->get<std::int64_t>();
        }
    }
    isLoading_ = false;
}

void DeviceConfiguration::save() {
    Json record;
    {
        std::lock_guard lock(mutex_);
        if (isLoading_ || deviceId_.empty()) return;
        record = Json{{key(Property::name), name_},
                      {key(Property::type), toString(type_)},
                      {key(Property::isPaired), isPaired_},
                      {key(Property::certificateName), certificateName_},
                      {key(Property::hwAddresses), hwAddresses_}};
        if (lastSeen_ != 0) record[key(Property::lastSeen)] = lastSeen_;
    }
    // Written outside our lock: the store tells every object of this device, this one too.
    userDefaults_->set(configKey(deviceId_), std::move(record));
}

// MARK: - ServiceConfiguration

ServiceConfiguration::ServiceConfiguration(std::string serviceId, std::shared_ptr<UserDefaults> userDefaults)
    : serviceId_(std::move(serviceId)), userDefaults_(std::move(userDefaults)) {
    std::string prefix = percentEncodeHost(serviceId_);
    std::replace(prefix.begin(), prefix.end(), '.', '/');
    configKeyPrefix_ = prefix + "/";
}

std::string ServiceConfiguration::deviceKey(const std::optional<std::string>& deviceId) const {
    if (!deviceId) return configKeyPrefix_ + "default";
    return configKeyPrefix_ + percentEncodeHost(*deviceId);
}

std::optional<Json> ServiceConfiguration::value(const std::string& key,
                                                const std::optional<std::string>& deviceId) const {
    auto lookup = [&](const std::string& dictionaryKey) -> std::optional<Json> {
        auto dictionary = userDefaults_->object(dictionaryKey);
        if (!dictionary || !dictionary->is_object()) return std::nullopt;
        auto it = dictionary->find(key);
        if (it == dictionary->end()) return std::nullopt;
        return *it;
    };
    if (deviceId) {
        if (auto found = lookup(deviceKey(deviceId))) return found;
    }
    return lookup(configKeyPrefix_ + "default");
}

void ServiceConfiguration::setValue(std::optional<Json> value, const std::string& key,
                                    const std::optional<std::string>& deviceId) {
    const std::string dictionaryKey = deviceKey(deviceId);
    Json dictionary = userDefaults_->object(dictionaryKey).value_or(Json::object());
    if (!dictionary.is_object()) dictionary = Json::object();
    if (value) {
        dictionary[key] = std::move(*value);
    } else {
        dictionary.erase(key);
    }
    userDefaults_->set(dictionaryKey, std::move(dictionary));
}

bool ServiceConfiguration::boolValue(const std::string& key, const std::optional<std::string>& deviceId,
                                     bool fallback) const {
    auto found = value(key, deviceId);
    return found && found->is_boolean() ? found->get<bool>() : fallback;
}

void ServiceConfiguration::set(std::optional<bool> value, const std::string& key,
                               const std::optional<std::string>& deviceId) {
    setValue(value ? std::optional<Json>(*value) : std::nullopt, key, deviceId);
}

bool ServiceConfiguration::isEnabledOrDefault(const std::optional<std::string>& deviceId) const {
    return boolValue(isEnabledKey, deviceId, true);
}

void ServiceConfiguration::setEnabled(std::optional<bool> enabled, const std::optional<std::string>& deviceId) {
    set(enabled, isEnabledKey, deviceId);
}

// MARK: - Configuration

Configuration::Configuration(std::shared_ptr<UserDefaults> userDefaults, Environment environment)
    : userDefaults_(std::move(userDefaults)), environment_(std::move(environment)) {
    if (!userDefaults_->string(hostDeviceIdKey)) userDefaults_->set(hostDeviceIdKey, generateDeviceId());
    if (!userDefaults_->string(hostCertificateNameKey)) {
        userDefaults_->set(hostCertificateNameKey, defaultHostCertificateName);
    }
}

std::weak_ptr<CapabilitiesDataSource> Configuration::capabilitiesDataSource() const {
    std::lock_guard lock(sourceMutex_);
    return capabilitiesDataSource_;
}

void Configuration::setCapabilitiesDataSource(std::weak_ptr<CapabilitiesDataSource> source) {
    std::lock_guard lock(sourceMutex_);
    capabilitiesDataSource_ = std::move(source);
}

std::string Configuration::generateDeviceId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The CSPRNG does not fail on Linux; keep going with the kernel's source if it ever does.
        std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '_';
        id += digits[bytes[i] >> 4];
        id += digits[bytes[i] & 0x0F];
    }
    return id;
}

std::string Configuration::hostDeviceName() const {
    std::string name = computerName();
    return name.empty() ? "Orbilane" : name;
}

DeviceType Configuration::hostDeviceType() const {
    return deviceTypeFromHostIndex(userDefaults_->integer(hostDeviceTypeKey).value_or(0));
}

std::string Configuration::hostDeviceId() const {
    if (auto id = userDefaults_->string(hostDeviceIdKey)) return *id;
    // Construction stores an id; if the store lost it since, take a new one for good.
    std::string id = generateDeviceId();
    Logger::config().error("Host device ID missing from the settings; generated {}", id);
    userDefaults_->set(hostDeviceIdKey, id);
    return id;
}

std::optional<Identity> Configuration::hostCertificate() const {
    return hostCertificate(userDefaults_, environment_.keychain);
}

std::optional<Identity> Configuration::hostCertificate(const std::shared_ptr<UserDefaults>& store,
                                                       const std::shared_ptr<Keychain>& keychain) {
    struct CacheEntry {
        std::weak_ptr<Keychain> keychain;
        Identity identity;
    };
    static std::mutex mutex;
    static std::map<std::pair<const Keychain*, std::string>, CacheEntry> cache;

    auto hostId = store->string(hostDeviceIdKey);
    if (!hostId) {
        Logger::config().error("Failed to get host device ID");
        return std::nullopt;
    }
    auto label = store->string(hostCertificateNameKey);
    if (!label) {
        Logger::config().error("Failed to get host certificate name");
        return std::nullopt;
    }
    if (!keychain) {
        Logger::config().error("Failed to get host identity for SSL: {}", "no key store");
        return std::nullopt;
    }

    // One lookup-or-create at a time in the whole process, so that two first callers cannot
    // each make a key pair and leave links presenting different certificates.
    std::lock_guard lock(mutex);
    const auto cacheKey = std::make_pair(keychain.get(), *label);
    if (auto it = cache.find(cacheKey); it != cache.end()) {
        if (it->second.keychain.lock() == keychain && CertificateUtils::validate(it->second.identity.certificate)) {
            return it->second.identity;
        }
        cache.erase(it);
    }

    std::optional<Identity> identity;
    if (auto found = CertificateUtils::lookupIdentity(*keychain, *label)) {
        identity = std::move(found).value();
    } else if (found.error().kind == IdentityProblem::Kind::damaged) {
        // Peers paired with this host know it by that certificate: never replace it unseen.
        const std::string& reason = found.error().reason;
        auto aside = CertificateUtils::setAsideIdentity(*keychain, *label);
        if (!aside) {
            Logger::config().error(
                "The host identity in the key store is damaged ({}) and cannot be set aside ({}); it stays as it "
                "is and no link can be made until it is repaired or removed",
                reason, aside.error().description());
            return std::nullopt;
        }
        Logger::config().error(
            "The host identity in the key store is damaged ({}); kept aside as {}. A new identity takes its place: "
            "paired devices will refuse this host until their pairings are renewed",
            reason, fmt::join(*aside, ", "));
    }
    if (!identity) {
        auto created = CertificateUtils::createIdentity(*keychain, *label, *hostId, hostCertificateValidity);
        if (!created) {
            Logger::config().error("Failed to get host identity for SSL: {}", created.error().description());
            return std::nullopt;
        }
        identity = CertificateUtils::findValidIdentity(*keychain, *label);
        if (!identity) {
            (void)CertificateUtils::deleteIdentity(*keychain, *label);
            CertificateError failure{CertificateError::Code::createIdentityFailure, 0, false};
            Logger::config().error("Failed to get host identity for SSL: {}", failure.description());
            return std::nullopt;
        }
    }
    // Entries of key stores that are gone go with this one, so the cache never outgrows the
    // key stores alive.
    std::erase_if(cache, [](const auto& entry) { return entry.second.keychain.expired(); });
    cache[cacheKey] = CacheEntry{keychain, *identity};
    return identity;
}

std::shared_ptr<DeviceConfiguration> Configuration::deviceConfig(const std::string& deviceId) const {
    return DeviceConfiguration::create(deviceId, userDefaults_, environment_.keychain);
}

std::vector<std::shared_ptr<DeviceConfiguration>> Configuration::knownDeviceConfigs() const {
    std::vector<std::shared_ptr<DeviceConfiguration>> configs;
    for (const auto& key : userDefaults_->keys()) {
        if (!DeviceConfiguration::isDeviceConfigKey(key)) continue;
        // Keys hold the encoded id; decode it, or the record would be looked up under a
        // twice-encoded key and read as empty.
        const std::string encoded = key.substr(deviceKeyPrefix.size());
        configs.push_back(deviceConfig(percentDecode(encoded).value_or(encoded)));
    }
    return configs;
}

void Configuration::recordDeviceSeen(const std::string& deviceId) {
    // Milliseconds of the system clock, made strictly increasing here, so that links opened
    // in one millisecond still tell which came last.
    static std::atomic<std::int64_t> lastStamp{0};
    const auto clock = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::int64_t previous = lastStamp.load();
    std::int64_t stamp = 0;
    do {
        stamp = std::max<std::int64_t>(clock, previous + 1);
    } while (!lastStamp.compare_exchange_weak(previous, stamp));
    deviceConfig(deviceId)->setLastSeen(stamp);
    forgetUnpairedDevicesBeyondBound();
}

void Configuration::forgetUnpairedDevicesBeyondBound() {
    struct Unpaired {
        std::int64_t lastSeen;
        std::string key;
    };
    std::vector<Unpaired> unpaired;
    for (const auto& key : userDefaults_->keys()) {
        if (!DeviceConfiguration::isDeviceConfigKey(key)) continue;
        auto record = userDefaults_->object(key).value_or(Json());
        std::int64_t lastSeen = 0;
        if (record.is_object()) {
            auto paired = record.find(DeviceConfiguration::key(DeviceConfiguration::Property::isPaired));
            if (paired != record.end() && paired->is_boolean() && paired->get<bool>()) continue;
            // A certificate is kept only by pairing, or on its way there.
            auto label = record.find(DeviceConfiguration::key(DeviceConfiguration::Property::certificateName));
            if (label != record.end() && label->is_string() && !label->get_ref<const std::string&>().empty()) continue;
            auto seen = record.find(DeviceConfiguration::key(DeviceConfiguration::Property::lastSeen));
            if (seen != record.end() && seen->is_number_integer()) lastSeen = seen->get<std::int64_t>();
        }
        unpaired.push_back({lastSeen, key});
    }
    if (unpaired.size() <= maxUnpairedDeviceRecords) return;
    const auto forget = unpaired.size() - maxUnpairedDeviceRecords;
    std::nth_element(unpaired.begin(), unpaired.begin() + static_cast<std::ptrdiff_t>(forget), unpaired.end(),
                     [](const Unpaired& a, const Unpaired& b) { return std::tie(a.lastSeen, a.key) < std::tie(b.lastSeen, b.key); });
    for (std::size_t i = 0; i < forget; ++i) userDefaults_->remove(unpaired[i].key);
    Logger::config().info("Forgot the records of {} unpaired devices seen longest ago; {} are kept", forget,
                          maxUnpairedDeviceRecords);
}

std::shared_ptr<ServiceConfiguration> Configuration::serviceConfig(const std::string& serviceId) const {
    return std::make_shared<ServiceConfiguration>(serviceId, userDefaults_);
}

std::set<std::string> Configuration::incomingCapabilities() const {
    auto source = capabilitiesDataSource().lock();
    return source ? source->incomingCapabilities() : std::set<std::string>{};
}

std::set<std::string> Configuration::outgoingCapabilities() const {
    auto source = capabilitiesDataSource().lock();
    return source ? source->outgoingCapabilities() : std::set<std::string>{};
}

bool Configuration::launchOnLogin() const {
    return environment_.loginItems && environment_.loginItems->status() == LoginItemService::Status::enabled;
}

void Configuration::setLaunchOnLogin(bool enabled) {
    auto& items = environment_.loginItems;
    if (!items) {
        Logger::config().error("Launch at login is not available");
        return;
    }
    const bool isEnabled = items->status() == LoginItemService::Status::enabled;
    std::string error;
    if (!enabled && isEnabled) {
        if (!items->unregisterApp(error)) return;
    } else if (enabled && !isEnabled) {
        if (!items->registerApp(error)) {
            Logger::config().error("Failed to enable launch at login: {}", error);
            userDefaults_->set(launchOnLoginKey, false);
            items->openSystemSettingsLoginItems();
            if (environment_.notifications) {
                UserNotificationRequest request;
                request.identifier = "LoginItemApproval";
                request.title = "Launch on Login";
                request.body = "Please enable Orbilane under Login Items manually";
                request.defaultSound = true;
                request.interruptionLevel = InterruptionLevel::active;
                environment_.notifications->add(request);
            }
            return;
        }
    }
    userDefaults_->set(launchOnLoginKey, items->status() == LoginItemService::Status::enabled);
}

namespace {

// The stored list, or why it cannot be read.
Result<std::vector<RunCommand>, std::string> decodeRunCommands(const Json& stored) {
    if (!stored.is_string()) return unexpected(std::string("the stored value is not data"));
    auto parsed = parseJson(stored.get<std::string>());
    if (!parsed || !parsed->is_array()) return unexpected(std::string("not a JSON array"));
    std::vector<RunCommand> commands;
    auto isTextField = [](const Json& entry, const char* key) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string();
    };
    for (const auto& entry : *parsed) {
        if (!entry.is_object() || !isTextField(entry, "uuid") || !isTextField(entry, "name") ||
            !isTextField(entry, "command")) {
            return unexpected(std::string("an entry lacks \"uuid\", \"name\" or \"command\" as text"));
        }
        commands.push_back(entry.get<RunCommand>());
    }
    return commands;
}

}  // namespace

std::vector<RunCommand> Configuration::runCommands() const {
    auto stored = userDefaults_->object(runCommandsKey);
    if (!stored) return {};
    auto commands = decodeRunCommands(*stored);
    if (!commands) {
        Logger::config().error("Failed to decode run commands: {}", commands.error());
        return {};
    }
    return std::move(commands).value();
}

void Configuration::setRunCommands(const std::vector<RunCommand>& commands) {
    std::string encoded;
    try {
        encoded = Json(commands).dump();
    } catch (const Json::exception& e) {  // text that is not UTF-8
        Logger::config().error("Failed to encode run commands: {}", e.what());
        return;
    }
    userDefaults_->modify([&](Json& values) {
        // A list that reads as empty may be the user's commands with one damaged entry: it is
        // kept under a key of its own, never overwritten.
        auto stored = values.find(runCommandsKey);
        if (stored != values.end() && !decodeRunCommands(*stored)) {
            std::string aside = unreadableRunCommandsKey;
            for (int n = 2; values.contains(aside) && values[aside] != *stored; ++n) {
                aside = std::string(unreadableRunCommandsKey) + "." + std::to_string(n);
            }
            values[aside] = *stored;
            Logger::config().notice("Kept the run commands that could not be read under \"{}\"", aside);
        }
        values[runCommandsKey] = encoded;
    });
}

}  // namespace orbilane
