// The hand-off store over a file holding anything, as another program may leave it: every
// typed getter answers with values of its type; taking the hand-off gives exactly the
// well-typed parts of the three keys and leaves the file without them and with every other
// key as it was. A file that cannot be read gives nothing and is kept aside, not lost.

#include "Core/Utils/Json.h"
#include "FuzzSupport.h"
#include "Shared/AppDefaultsStore.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

using namespace orbilane;
namespace fs = std::filesystem;

namespace {

fs::path directory;

// What a well-typed list under `key` holds, else nothing.
std::vector<std::string> strings(const Json& values, const char* key) {
    auto it = values.find(key);
    if (it == values.end() || !it->is_array()) return {};
    std::vector<std::string> result;
    for (const auto& element : *it) {
        if (!element.is_string()) return {};
        result.push_back(element.get<std::string>());
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    directory = fuzz::scratchDirectory("handoff");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto& entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
    const fs::path file = directory / "share.json";
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const auto before = fuzz::readableStore(text);

    AppDefaultsStore store(std::make_shared<UserDefaults>(file, UserDefaults::CrossProcess{directory / "share.lock"}));
    (void)store.appLastHeartbeat();
    // A list only from a list, entry for entry.
    if (const auto devices = store.reachableDevices(); !devices.empty()) {
        FUZZ_CHECK(before.has_value());
        const auto list = before->find("org.zentrovia.share.reachableDevices");
        FUZZ_CHECK(list != before->end() && list->is_array() && list->size() == devices.size());
    }
    // The share program's reading: one entry per object of the list, each with only strings.
    if (const auto entries = store.reachableDeviceEntries(); !entries.empty()) {
        FUZZ_CHECK(before.has_value());
        const auto list = before->find("org.zentrovia.share.reachableDevices");
        FUZZ_CHECK(list != before->end() && list->is_array());
        const auto objects = std::count_if(list->begin(), list->end(), [](const Json& e) { return e.is_object(); });
        FUZZ_CHECK(static_cast<std::size_t>(objects) == entries.size());
        for (std::size_t i = 0, j = 0; i < list->size(); ++i) {
            const Json& element = (*list)[i];
            if (!element.is_object()) continue;
            for (const auto& [key, value] : entries[j]) {
                FUZZ_CHECK(element.contains(key) && element.at(key).is_string() && element.at(key) == value);
            }
            ++j;
        }
    }
    (void)store.selectedDevice();
    (void)store.fileBookmarks();
    (void)store.sharedTexts();
    (void)store.transferStatuses();

    const auto handoff = store.takeHandoff();
    if (!before) {
        FUZZ_CHECK(handoff.selectedDevice.empty() && handoff.bookmarks.empty() && handoff.texts.empty());
        FUZZ_CHECK(!fs::exists(file));
        FUZZ_CHECK(fuzz::contents(directory / "share.json.corrupt") == text);
        return 0;
    }
    const auto selected = before->find("org.zentrovia.share.selectedDevice");
    FUZZ_CHECK(handoff.selectedDevice ==
               (selected != before->end() && selected->is_string() ? selected->get<std::string>() : std::string()));
    FUZZ_CHECK(handoff.bookmarks == strings(*before, "org.zentrovia.share.fileBookmarkData"));
    FUZZ_CHECK(handoff.texts == strings(*before, "org.zentrovia.share.sharedTexts"));

    const auto after = fuzz::readableStore(fuzz::contents(file));
    FUZZ_CHECK(after.has_value());
    Json expected = *before;
    for (const char* key : {"org.zentrovia.share.selectedDevice", "org.zentrovia.share.fileBookmarkData",
                            "org.zentrovia.share.sharedTexts"}) {
        expected.erase(key);
    }
    if (holdsOnlyFiniteNumbers(*before)) FUZZ_CHECK(*after == expected);
    return 0;
}
