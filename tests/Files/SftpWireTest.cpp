// Write requests as the server reads them, and the replies it may send back.

#include "Files/SftpWire.h"

#include <gtest/gtest.h>

#include <string>

namespace orbilane {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(SftpWireTest, AWriteRequestCarriesItsLengthIdHandleOffsetAndData) {
    std::string packet = "left over";
    SftpWire::appendWrite(packet, 0x01020304, "hd", 0x0000000500000006ULL, "xyz");
    const std::string expected = bytes({0, 0, 0, 26, 6, 1, 2, 3, 4, 0, 0, 0, 2}) + "hd" +
                                 bytes({0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 3}) + "xyz";
    EXPECT_EQ(packet, expected);
}

TEST(SftpWireTest, OnlyWholeStatusRepliesAreRead) {
    const std::string header = bytes({101, 0, 0, 1, 2, 0, 0, 0, 4});
    const struct {
        const char* name;
        std::string payload;
        bool read;
        std::uint32_t code;
        std::string message;
    } cases[] = {
        {"with message and language", header + bytes({0, 0, 0, 7}) + "Failure" + bytes({0, 0, 0, 0}), true, 4,
         "Failure"},
        {"without message", header, true, 4, ""},
        {"success", bytes({101, 0, 0, 1, 2, 0, 0, 0, 0}), true, 0, ""},
        {"message longer than the packet", header + bytes({0, 0, 0, 9}) + "Fail", false, 0, ""},
        {"cut in the code", bytes({101, 0, 0, 1, 2, 0, 0}), false, 0, ""},
        {"a handle reply", bytes({102, 0, 0, 1, 2, 0, 0, 0, 4}), false, 0, ""},
        {"empty", "", false, 0, ""},
    };
    for (const auto& c : cases) {
        const auto status = SftpWire::parseStatus(c.payload);
        ASSERT_EQ(status.has_value(), c.read) << c.name;
        if (!status) continue;
        EXPECT_EQ(status->id, 0x102u) << c.name;
        EXPECT_EQ(status->code, c.code) << c.name;
        EXPECT_EQ(status->message, c.message) << c.name;
    }
}

}  // namespace
}  // namespace orbilane
