// The settings store over a file and its previous copy holding anything: a readable file
// (a JSON object within the size and depth bounds) is taken as it is; an unreadable one is
// kept aside and the store takes the previous copy when that is readable, else starts empty;
// what the store then writes reads back equal, and the file it replaced becomes the previous
// copy. The configuration read from such a store keeps a host id that is text and makes one
// otherwise, and what it rewrites (a device record, the run commands, a service's switch)
// reads back as it read it, with only the change made.

#include "Core/Configuration/Configuration.h"
#include "Core/Utils/Json.h"
#include "FuzzSupport.h"
#include "Platform/UserDefaults.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace orbilane;
namespace fs = std::filesystem;

namespace {

fs::path directory;

void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a device record reads as.
struct Record {
    std::string name;
    DeviceType type;
    bool paired;
    std::string certificateName;
    std::vector<std::string> hwAddresses;

    explicit Record(const DeviceConfiguration& device)
        : name(device.name()), type(device.type()), paired(device.isPaired()), certificateName(device.certificateName()),
          hwAddresses(device.hwAddresses()) {}
    friend bool operator==(const Record&, const Record&) = default;
};

// The configuration over the store as the program reads it at start.
void checkConfiguration(const std::shared_ptr<UserDefaults>& store, const fs::path& file) {
    const auto storedId = store->object(Configuration::hostDeviceIdKey);
    Configuration config(store, {});
    const std::string hostId = config.hostDeviceId();
    if (storedId && storedId->is_string()) {
        FUZZ_CHECK(hostId == storedId->get<std::string>());
    } else {
        FUZZ_CHECK(hostId.size() == 36 && hostId.find_first_not_of("0123456789ABCDEF_") == std::string::npos);
    }
    FUZZ_CHECK(store->string(Configuration::hostCertificateNameKey).has_value());
    (void)config.hostDeviceType();

    // Each record rewritten with another name keeps every other field as it read. (Keys that
    // encode one id in two ways name one record.)
    std::map<std::string, Record> rewritten;
    for (const auto& device : config.knownDeviceConfigs()) {
        if (device->deviceId().empty()) continue;  // never saved
        Record record(*device);
        record.name += "!";
        device->setName(record.name);
        rewritten.insert_or_assign(device->deviceId(), std::move(record));
    }
    // The run commands written again read back the same.
    const auto commands = config.runCommands();
    if (!commands.empty()) config.setRunCommands({commands.rbegin(), commands.rend()});
    // A service switched off for one device keeps its default for the others.
    const auto service = config.serviceConfig("org.zentrovia.fuzz");
    const bool byDefault = service->isEnabledOrDefault(std::nullopt);
    service->setEnabled(false, "phone_1");

    // All of it as the next start reads it.
    Configuration again(std::make_shared<UserDefaults>(file), {});
    FUZZ_CHECK(again.hostDeviceId() == hostId);
    for (const auto& [id, record] : rewritten) FUZZ_CHECK(Record(*again.deviceConfig(id)) == record);
    FUZZ_CHECK(again.runCommands() == std::vector<RunCommand>(commands.rbegin(), commands.rend()));
    const auto serviceAgain = again.serviceConfig("org.zentrovia.fuzz");
    FUZZ_CHECK(!serviceAgain->isEnabledOrDefault("phone_1"));
    FUZZ_CHECK(serviceAgain->isEnabledOrDefault(std::nullopt) == byDefault);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    directory = fuzz::scratchDirectory("settings");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    for (const auto& entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
    const fs::path file = directory / "store.json";
    const fs::path previous = directory / "store.json.previous";

    const bool withPrevious = input.ConsumeBool();
    const bool withFile = input.ConsumeBool();
    const std::string previousText = withPrevious ? input.ConsumeRandomLengthString(4096) : std::string();
    const std::string fileText = input.ConsumeRemainingBytesAsString();
    if (withPrevious) put(previous, previousText);
    if (withFile) put(file, fileText);

    const auto fromFile = withFile ? fuzz::readableStore(fileText) : std::nullopt;
    const auto fromPrevious = withPrevious ? fuzz::readableStore(previousText) : std::nullopt;
    auto store = std::make_shared<UserDefaults>(file);
    const Json values = store->dictionaryRepresentation();

    if (!withFile) {
        FUZZ_CHECK(values.empty());
    } else if (fromFile) {
        FUZZ_CHECK(values == *fromFile);
        FUZZ_CHECK(!fs::exists(directory / "store.json.corrupt"));
    } else {
        FUZZ_CHECK(fuzz::contents(directory / "store.json.corrupt") == fileText);  // kept, not lost
        if (fromPrevious) {
            FUZZ_CHECK(values == *fromPrevious);
            FUZZ_CHECK(fuzz::contents(previous) == previousText);
        } else {
            FUZZ_CHECK(values.empty());
            if (withPrevious) FUZZ_CHECK(fuzz::contents(directory / "store.json.previous.corrupt") == previousText);
        }
    }

    // A write: the store's values read back equal (numbers JSON cannot carry aside), and the
    // file it replaced, when readable, is the previous copy now.
    const auto written = values.find("written");
    if (written == values.end() || *written != "by the fuzzer") {  // the same value writes nothing
        const bool fileWasReadable = fs::exists(file) && fuzz::readableStore(fuzz::contents(file));
        const Json before = fileWasReadable ? *fuzz::readableStore(fuzz::contents(file)) : Json();
        store->set("written", "by the fuzzer");
        const auto reread = fuzz::readableStore(fuzz::contents(file));
        FUZZ_CHECK(reread.has_value());
        if (holdsOnlyFiniteNumbers(values)) {
            Json expected = values;
            expected["written"] = "by the fuzzer";
            FUZZ_CHECK(*reread == expected);
        }
        if (fileWasReadable) FUZZ_CHECK(fuzz::readableStore(fuzz::contents(previous)) == before);
    }
    // Numbers JSON cannot carry do not read back; the rest of the round trips would not either.
    if (holdsOnlyFiniteNumbers(store->dictionaryRepresentation())) checkConfiguration(store, file);
    store.reset();
    return 0;
}
