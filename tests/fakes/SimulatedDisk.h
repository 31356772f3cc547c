#pragma once
// A local disk of a chosen size and free space for the SFTP file system's downloads: what the
// test folder holds is taken from the free space, so a download meets a full disk after a few
// MiB instead of filling the machine's. The lowest free space a download was seen to leave is
// kept for the test.

#include "Files/SftpFileSystem.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace orbilane::testing {

class SimulatedDisk {
public:
    SimulatedDisk(std::filesystem::path folder, std::uint64_t size, std::uint64_t free)
        : state_(std::make_shared<State>(std::move(folder), size, free)) {}

    // The space the file system asks for; any descriptor is taken to be in the folder.
    SftpFileSystemRoom room() const {
        return {[state = state_](int) { return std::optional<SftpLocalSpace>(SftpLocalSpace{state->size, state->available()}); }};
    }
    // The free space now, from the bytes the folder holds; lowest() remembers the least seen.
    std::uint64_t available() const { return state_->available(); }
    std::uint64_t lowest() const { return state_->lowest.load(); }

private:
    struct State {
        std::filesystem::path folder;
        std::uint64_t size;
        std::uint64_t free;
        std::atomic<std::uint64_t> lowest;

        State(std::filesystem::path folder, std::uint64_t size, std::uint64_t free)
            : folder(std::move(folder)), size(size), free(free), lowest(free) {}

        std::uint64_t available() {
            std::uint64_t used = 0;
            std::error_code error;
            for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
                 !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
                if (it->is_regular_file(error)) used += it->file_size(error);
            }
            const auto left = used >= free ? 0 : free - used;
            auto seen = lowest.load();
            while (left < seen && !lowest.compare_exchange_weak(seen, left)) {
            }
            return left;
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace orbilane::testing
