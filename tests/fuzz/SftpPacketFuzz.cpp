// A received line read as an SFTP offer: every reader answers without throwing, a port it gives
// is the whole part of a number from 0 to 65535, the host list never repeats a host, and only an
// address literal can name this computer.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"
#include "Services/Sftp/SftpPacket.h"

#include <algorithm>
#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    const bool ours = packet->type == SftpPacket::type;
    auto error = SftpPacket::getErrorMessage(*packet);
    auto stop = SftpPacket::getStop(*packet);
    auto ip = SftpPacket::getIp(*packet);
    auto port = SftpPacket::getPort(*packet);
    auto user = SftpPacket::getUser(*packet);
    auto password = SftpPacket::getPassword(*packet);
    auto path = SftpPacket::getPath(*packet);
    if (!ours) {
        FUZZ_CHECK(!error && !stop && !ip && !port && !user && !password && !path);
        return 0;
    }
    FUZZ_CHECK(error.hasValue());
    if (port && *port) {
        const auto& value = packet->body["port"];
        FUZZ_CHECK(value.is_number());
        FUZZ_CHECK(value.get<double>() > -1.0 && value.get<double>() < 65536.0);
    }
    if (ip && *ip) {
        const bool literal = SftpPacket::isAddressLiteral(**ip);
        // Only an address literal can name this computer.
        FUZZ_CHECK(literal || !SftpPacket::namesThisComputer(**ip));
        auto hosts = SftpPacket::hostCandidates(**ip, **ip);
        FUZZ_CHECK(hosts.size() <= 1);
        auto both = SftpPacket::hostCandidates(path && *path ? **path : std::string(), **ip);
        FUZZ_CHECK(both.size() <= 2);
        FUZZ_CHECK(both.size() < 2 || both[0] != both[1]);
    }
    return 0;
}
