#pragma once
// A file picker the test answers: pickFiles() records the title and keeps the completion
// until answer() gives the user's choice (none: a cancel).

#include "Platform/FilePicker.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orbilane::testing {

class FakeFilePicker final : public FilePicker {
public:
    void pickFiles(const std::string& title, Completion done) override {
        titles.push_back(title);
        pending_ = std::move(done);
    }
    bool isOpen() const { return static_cast<bool>(pending_); }
    void answer(std::vector<std::filesystem::path> files) {
        auto done = std::move(pending_);
        pending_ = nullptr;
        if (done) done(std::move(files));
    }

    std::vector<std::string> titles;

private:
    Completion pending_;
};

}  // namespace orbilane::testing
