// The settings store over a file and its previous copy holding anything: a readable file
// (a JSON object within the size and depth bounds) is taken as it is; an unreadable one is
// kept aside and the store takes the previous copy when that is readable, else starts empty;
// what the store then writes reads back equal, and the file it replaced becomes the previous
// copy.

#include "Core/Utils/Json.h"
#include "FuzzSupport.h"
#include "Platform/UserDefaults.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace orbilane;
namespace fs = std::filesystem;

namespace {

fs::path directory;

void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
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
    if (written != values.end() && *written == "by the fuzzer") return 0;  // the same value writes nothing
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
    store.reset();
    return 0;
}
