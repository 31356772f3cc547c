#pragma once
// Lets the user choose existing files (several at once, no folders) in a window that does not
// block the program. Main thread only.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orbilane {

class FilePicker {
public:
    // The chosen files in the user's order; empty when cancelled.
    using Completion = std::function<void(std::vector<std::filesystem::path> files)>;

    virtual ~FilePicker() = default;
    // Brings the program to the front and shows the picker; `done` runs once, later.
    virtual void pickFiles(const std::string& title, Completion done) = 0;
};

}  // namespace orbilane
