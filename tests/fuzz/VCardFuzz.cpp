// A contacts file read as vCards: the reader never throws, keeps its bounds, and every number
// it gives is non-empty.

#include "FuzzSupport.h"
#include "Platform/VCardContactStore.h"

#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VCardContactStore::Limits limits;
    limits.maxPhonesPerContact = 4;
    const auto parsed =
        VCardContactStore::parse(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.vcf", limits);
    for (const auto& contact : parsed.contacts) {
        FUZZ_CHECK(contact.phones.size() <= limits.maxPhonesPerContact);
        for (const auto& phone : contact.phones) FUZZ_CHECK(!phone.number.empty());
        FUZZ_CHECK(!contact.identifier.empty());
    }
    return 0;
}
