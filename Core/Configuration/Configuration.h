#pragma once
// The program's persistent settings: the host's identity, one record per known device, the
// launch-at-login switch, the run commands and per-service settings, all in the user
// defaults and (certificates and keys) the key store.

#include "Core/Configuration/Certificate.h"
#include "Core/Configuration/ConnectionConfiguration.h"
#include "Core/Configuration/RunCommand.h"
#include "Core/Configuration/DeviceType.h"
#include "Platform/Keychain.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orbilane {

class LoginItemService;
class ServiceConfiguration;
class UserNotificationCenter;

class CapabilitiesDataSource {
public:
    virtual ~CapabilitiesDataSource() = default;
    virtual std::set<std::string> incomingCapabilities() const = 0;
    virtual std::set<std::string> outgoingCapabilities() const = 0;
};

class ServicesConfiguration {
public:
    virtual ~ServicesConfiguration() = default;
    virtual std::shared_ptr<ServiceConfiguration> serviceConfig(const std::string& serviceId) const = 0;
};

class DeviceManagerConfiguration {
public:
    virtual ~DeviceManagerConfiguration() = default;
    virtual std::shared_ptr<DeviceConfiguration> deviceConfig(const std::string& deviceId) const = 0;
    virtual std::vector<std::shared_ptr<DeviceConfiguration>> knownDeviceConfigs() const = 0;
    virtual std::string hostDeviceId() const = 0;
    // A link to the device opened: its record becomes the most recently seen one.
    virtual void recordDeviceSeen(const std::string& deviceId) = 0;
};

// Encodes text with the URL host character set: letters, digits and -._~!$&'()*+,;=:[] stay,
// every other byte becomes %XX.
std::string percentEncodeHost(std::string_view text);
// Undoes percentEncodeHost; none when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

class DeviceConfiguration : public std::enable_shared_from_this<DeviceConfiguration> {
public:
    enum class Property { name, type, isPaired, certificateName, hwAddresses, lastSeen };
    static const char* key(Property property);

    // Loads the record of `deviceId` and follows later changes of it in the store.
    static std::shared_ptr<DeviceConfiguration> create(std::string deviceId, std::shared_ptr<UserDefaults> userDefaults,
                                                       std::shared_ptr<Keychain> keychain);
    ~DeviceConfiguration();
    DeviceConfiguration(const DeviceConfiguration&) = delete;
    DeviceConfiguration& operator=(const DeviceConfiguration&) = delete;

    const std::string& deviceId() const { return deviceId_; }

    std::string name() const;
    void setName(const std::string& name);
    DeviceType type() const;
    void setType(DeviceType type);
    bool isPaired() const;
    void setIsPaired(bool paired);
    std::string certificateName() const;
    std::vector<std::string> hwAddresses() const;
    void setHwAddresses(const std::vector<std::string>& addresses);
    void addHwAddress(const std::string& address);
    // When a link to the device last opened, as Configuration counts it; 0 for never. Only a
    // record seen at least once stores it.
    std::int64_t lastSeen() const;
    void setLastSeen(std::int64_t stamp);

    // The peer's stored certificate; setting none removes it and clears the label.
    std::optional<Certificate> certificate() const;
    void setCertificate(const std::optional<Certificate>& certificate);

    std::optional<Identity> hostCertificate() const;

    void load();
    void save();

    static bool isDeviceConfigKey(std::string_view key);
    static std::string configKey(const std::string& deviceId);
    static std::string defaultCertificateName(const std::string& deviceId);

private:
    DeviceConfiguration(std::string deviceId, std::shared_ptr<UserDefaults> userDefaults,
                        std::shared_ptr<Keychain> keychain);
    void setCertificateName(const std::string& name);

    const std::string deviceId_;
    const std::shared_ptr<UserDefaults> userDefaults_;
    const std::shared_ptr<Keychain> keychain_;

    mutable std::mutex mutex_;
    std::string name_;
    DeviceType type_ = DeviceType::Unknown;
    bool isPaired_ = false;
    std::string certificateName_;
    std::vector<std::string> hwAddresses_;
    std::int64_t lastSeen_ = 0;
    bool isLoading_ = false;
    ObserverToken observation_;
};

class ServiceConfiguration {
public:
    ServiceConfiguration(std::string serviceId, std::shared_ptr<UserDefaults> userDefaults);

    const std::string& serviceId() const { return serviceId_; }
    const std::string& configKeyPrefix() const { return configKeyPrefix_; }

    bool boolValue(const std::string& key, const std::optional<std::string>& deviceId, bool fallback) const;
    void set(std::optional<bool> value, const std::string& key, const std::optional<std::string>& deviceId);
    bool isEnabledOrDefault(const std::optional<std::string>& deviceId) const;
    void setEnabled(std::optional<bool> enabled, const std::optional<std::string>& deviceId);

    static constexpr const char* isEnabledKey = "isEnabled";

private:
    std::optional<nlohmann::json> value(const std::string& key, const std::optional<std::string>& deviceId) const;
    void setValue(std::optional<nlohmann::json> value, const std::string& key,
                  const std::optional<std::string>& deviceId);
    std::string deviceKey(const std::optional<std::string>& deviceId) const;

    std::string serviceId_;
    std::shared_ptr<UserDefaults> userDefaults_;
    std::string configKeyPrefix_;
};

class Configuration : public ConnectionConfiguration, public ServicesConfiguration, public DeviceManagerConfiguration {
public:
    struct Environment {
        std::shared_ptr<Keychain> keychain;
        std::shared_ptr<LoginItemService> loginItems;
        std::shared_ptr<UserNotificationCenter> notifications;
    };

    static constexpr const char* hostDeviceIdKey = "hostDeviceId";
    static constexpr const char* hostCertificateNameKey = "hostCertificateName";
    static constexpr const char* hostDeviceTypeKey = "org.zentrovia.preferences.devicetype";
    static constexpr const char* launchOnLoginKey = "launchOnLogin";
    static constexpr const char* runCommandsKey = "runCommands";
    // Where a stored run-command list that cannot be read is kept before a new list replaces it
    // (".2", ".3"... when that key holds another such list).
    static constexpr const char* unreadableRunCommandsKey = "runCommands.unreadable";
    static constexpr const char* defaultHostCertificateName = "Orbilane Host";
    static constexpr double hostCertificateValidity = 315360000.0;  // 3650 days
    // Records of devices neither paired nor holding a certificate that are kept: the most
    // recently seen ones. Any host that links gets a record; this many is all it can cost.
    static constexpr std::size_t maxUnpairedDeviceRecords = 32;

    Configuration(std::shared_ptr<UserDefaults> userDefaults, Environment environment);

    std::weak_ptr<CapabilitiesDataSource> capabilitiesDataSource() const;
    void setCapabilitiesDataSource(std::weak_ptr<CapabilitiesDataSource> source);

    std::string hostDeviceName() const override;
    DeviceType hostDeviceType() const override;
    std::string hostDeviceId() const override;
    std::optional<Identity> hostCertificate() const override;
    std::shared_ptr<DeviceConfiguration> deviceConfig(const std::string& deviceId) const override;
    std::vector<std::shared_ptr<DeviceConfiguration>> knownDeviceConfigs() const override;
    // Stamps the record and forgets the records of unpaired devices seen longest ago beyond
    // maxUnpairedDeviceRecords; paired records always stay.
    void recordDeviceSeen(const std::string& deviceId) override;
    std::shared_ptr<ServiceConfiguration> serviceConfig(const std::string& serviceId) const override;
    std::set<std::string> incomingCapabilities() const override;
    std::set<std::string> outgoingCapabilities() const override;

    bool launchOnLogin() const;
    void setLaunchOnLogin(bool enabled);

    // Empty when absent or unreadable (logged).
    std::vector<RunCommand> runCommands() const;
    // An unreadable stored list is first kept aside (unreadableRunCommandsKey).
    void setRunCommands(const std::vector<RunCommand>& commands);

    const std::shared_ptr<UserDefaults>& userDefaults() const { return userDefaults_; }
    const std::shared_ptr<Keychain>& keychain() const { return environment_.keychain; }

    // A new host id: a random UUID with every character but letters and digits as "_".
    static std::string generateDeviceId();

    // The host identity lookup shared by Configuration and DeviceConfiguration. Serialised
    // process-wide: any thread may ask, and concurrent first calls must yield one identity.
    static std::optional<Identity> hostCertificate(const std::shared_ptr<UserDefaults>& store,
                                                   const std::shared_ptr<Keychain>& keychain);

private:
    void forgetUnpairedDevicesBeyondBound();

    std::shared_ptr<UserDefaults> userDefaults_;
    Environment environment_;
    mutable std::mutex sourceMutex_;
    std::weak_ptr<CapabilitiesDataSource> capabilitiesDataSource_;
};

}  // namespace orbilane
