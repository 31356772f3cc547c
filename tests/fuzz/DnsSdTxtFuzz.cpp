// A peer's DNS-SD TXT record, as the resolver hands over its strings: keys are found without
// regard to case and the first occurrence counts, the record's strings read back into the same
// record, items set by this host follow the builder's rules, and the port the LAN transport
// dials is the record's "port" only when that is a plain decimal within 16 bits.

#include "Core/Lan/MDNSDiscoveryProvider.h"
#include "FuzzSupport.h"
#include "Platform/DnsSd.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

using namespace orbilane;

namespace {

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A plain decimal (leading zeros allowed) within 16 bits, else the default.
std::uint16_t expectedPort(const std::optional<std::string>& value) {
    if (!value || value->empty()) return MDNSDiscoveryProvider::defaultPort;
    if (!std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return MDNSDiscoveryProvider::defaultPort;
    }
    const auto digits = value->find_first_not_of('0');
    if (digits == std::string::npos) return 0;
    if (value->size() - digits > 5) return MDNSDiscoveryProvider::defaultPort;
    const auto number = std::stoul(value->substr(digits));
    return number > 65535 ? MDNSDiscoveryProvider::defaultPort : static_cast<std::uint16_t>(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The record's strings as they travel: a length byte, then that many bytes.
    std::vector<std::string> strings;
    const auto rdata = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 2048));
    for (std::size_t at = 0; at < rdata.size();) {
        const std::size_t length = std::min<std::size_t>(rdata[at], rdata.size() - at - 1);
        strings.emplace_back(reinterpret_cast<const char*>(rdata.data() + at + 1), length);
        at += 1 + length;
    }

    auto record = DnsSdTxtRecord::fromStrings(strings);
    std::vector<std::string> seen;
    for (const auto& item : record.items()) {
        FUZZ_CHECK(!item.key.empty() && item.key.find('=') == std::string::npos);
        FUZZ_CHECK(std::find(seen.begin(), seen.end(), lower(item.key)) == seen.end());
        seen.push_back(lower(item.key));
    }
    // Every string with a key is found under it, in any case, with the first occurrence's value.
    for (const auto& text : strings) {
        const auto equals = text.find('=');
        if (text.empty() || equals == 0) continue;
        const std::string key = text.substr(0, equals);
        std::optional<std::string> first;
        for (const auto& other : strings) {
            const auto otherEquals = other.find('=');
            if (other.empty() || otherEquals == 0 || lower(other.substr(0, otherEquals)) != lower(key)) continue;
            if (otherEquals != std::string::npos) first = other.substr(otherEquals + 1);
            break;
        }
        FUZZ_CHECK(record.value(key) == first);
        FUZZ_CHECK(record.value(lower(key)) == first);
    }
    FUZZ_CHECK(DnsSdTxtRecord::fromStrings(record.strings()) == record);

    FUZZ_CHECK(MDNSDiscoveryProvider::portFromTxt(record) == expectedPort(record.value("port")));

    // Items this host sets follow the builder's rules and replace in place.
    while (input.remaining_bytes() > 0) {
        const std::string key = input.ConsumeRandomLengthString(40);
        const bool withValue = input.ConsumeBool();
        const std::string text = input.ConsumeRandomLengthString(300);
        const auto before = record;
        const bool legal = !key.empty() &&
                           std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '='; }) &&
                           key.size() + (withValue ? 1 + text.size() : 0) <= 255;
        const auto result = record.setValue(key, withValue ? std::optional<std::string_view>(text) : std::nullopt);
        FUZZ_CHECK((result == DnsSdErrorCode::noError) == legal);
        if (!legal) {
            FUZZ_CHECK(record == before);
            continue;
        }
        FUZZ_CHECK(record.value(key) == (withValue ? std::optional<std::string>(text) : std::nullopt));
        const bool existed = std::any_of(before.items().begin(), before.items().end(),
                                         [&](const auto& item) { return lower(item.key) == lower(key); });
        FUZZ_CHECK(record.items().size() == before.items().size() + (existed ? 0 : 1));
    }
    return 0;
}
