#include "Platform/SysfsPowerSource.h"

#include "Platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace orbilane {

namespace {

// Attribute files are a line of text; anything longer is not one.
constexpr std::size_t maxAttributeSize = 128;
// UPower answers at once, or within a moment when the bus starts it; the main thread waits.
constexpr std::chrono::milliseconds pingTimeout{2000};
// A charge ten times the full one is a broken gauge, not a reading.
constexpr double maxShare = 1000;

// The file's text without its trailing white space; none when it is missing, not a regular
// file, unreadable or too long.
std::optional<std::string> readAttribute(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[maxAttributeSize + 1];
        const ssize_t size = ::read(fd, buffer, sizeof buffer);
        if (size >= 0 && static_cast<std::size_t>(size) <= maxAttributeSize) text.emplace(buffer, size);
    }
    ::close(fd);
    if (!text) return std::nullopt;
    while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
    return text;
}

std::optional<std::int64_t> readInteger(const std::filesystem::path& file) {
    auto text = readAttribute(file);
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> share(const std::filesystem::path& source, const char* nowName, const char* fullName) {
    auto now = readInteger(source / nowName);
    auto full = readInteger(source / fullName);
    if (!now || !full || *now < 0 || *full <= 0) return std::nullopt;
    const double percent = static_cast<double>(*now) / static_cast<double>(*full) * 100.0;
    if (!std::isfinite(percent) || percent > maxShare) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(percent));
}

std::optional<std::int64_t> charge(const std::filesystem::path& source) {
    if (auto energy = share(source, "energy_now", "energy_full")) return energy;
    if (auto chargeShare = share(source, "charge_now", "charge_full")) return chargeShare;
    auto capacity = readInteger(source / "capacity");
    if (!capacity || *capacity < 0 || *capacity > static_cast<std::int64_t>(maxShare)) return std::nullopt;
    return capacity;
}

}  // namespace

SysfsPowerSource::SysfsPowerSource(std::filesystem::path root, std::string systemBusAddress,
                                   std::shared_ptr<MainQueue> queue)
    : root_(std::move(root)),
      busAddress_(std::move(systemBusAddress)),
      queue_(std::move(queue)) {}

SysfsPowerSource::~SysfsPowerSource() { stopMonitoring(); }

Result<std::optional<PowerReading>, std::string> SysfsPowerSource::read() {
    std::error_code error;
    std::filesystem::directory_iterator entries(root_, error);
    if (error) {
        // No power supply class at all (a container): no battery.
        if (error == std::errc::no_such_file_or_directory) return std::optional<PowerReading>();
        return unexpected("cannot list " + root_.string() + ": " + error.message());
    }
    std::vector<std::string> names;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) break;
        names.push_back(entries->path().filename().string());
    }
    if (error) return unexpected("cannot list " + root_.string() + ": " + error.message());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const auto source = root_ / name;
        if (readAttribute(source / "scope") == "Device") continue;
        auto percent = charge(source);
        if (!percent) continue;
        return std::optional<PowerReading>(PowerReading{*percent, readAttribute(source / "status") == "Charging"});
    }
    return std::optional<PowerReading>();
}

bool SysfsPowerSource::startMonitoring(std::function<void()> onChange) {
    stopMonitoring();
    auto opened = busAddress_.empty() ? DBusConnection::openSystemBus() : DBusConnection::openAddress(busAddress_);
    if (!opened) {
        Logger::services().notice("No system bus ({}): changes of the battery are not watched", opened.error().message);
        return false;
    }
    auto bus = std::move(opened).value();
    // Subscribed first, so that no change between the check and the subscription is missed.
    // Changes are handled where the services run.
    const auto queue = queue_ ? queue_ : MainQueue::main();
    auto subscription = bus->subscribe(
        {upowerService, displayDevicePath, "org.freedesktop.DBus.Properties", "PropertiesChanged"}, queue,
        [onChange = std::move(onChange)](const DBusSignal&) { onChange(); });
    // Starts UPower when the bus can, and tells whether it is there.
    auto ping = bus->callSync({upowerService, "/org/freedesktop/UPower", "org.freedesktop.DBus.Peer", "Ping"},
                              pingTimeout);
    if (!ping) {
        Logger::services().notice("UPower is not available ({}): changes of the battery are not watched",
                                  ping.error().message);
        subscription.reset();
        bus->close();
        return false;
    }
    bus_ = std::move(bus);
    subscription_ = std::move(subscription);
    return true;
}

void SysfsPowerSource::stopMonitoring() {
    subscription_.reset();
    if (bus_) bus_->close();
    bus_.reset();
}

}  // namespace orbilane
