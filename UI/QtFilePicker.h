#pragma once
// The file picker over a non-modal QFileDialog choosing existing files. Each request gets a
// dialog of its own, raised and activated; it deletes itself once answered. Main thread.

#include "Platform/FilePicker.h"

namespace orbilane {

class QtFilePicker final : public FilePicker {
public:
    void pickFiles(const std::string& title, Completion done) override;
};

}  // namespace orbilane
