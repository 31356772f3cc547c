#pragma once
// A file system that is only its name, root and places: for the shared rules, and wherever a
// test needs a file system to hand over. Its operations do nothing.

#include "Files/FileSystem.h"

#include <string>
#include <vector>

namespace orbilane::testing {

class StubFileSystem : public FileSystem {
public:
    StubFileSystem(std::string name, Url root, std::vector<Place> places = {})
        : name_(std::move(name)), root_(std::move(root)), places_(std::move(places)) {}
    const std::string& name() const override { return name_; }
    const Url& rootUrl() const override { return root_; }
    const std::vector<Place>& places() const override { return places_; }
    void load(const Url&, LoadHandler) override {}
    std::shared_ptr<FileOperation> remove(const Url&) override { return nullptr; }
    std::shared_ptr<FileOperation> copy(const Url&, const Url&) override { return nullptr; }
    std::shared_ptr<FileOperation> move(const Url&, const Url&) override { return nullptr; }
    std::shared_ptr<FileOperation> createFolder(const Url&) override { return nullptr; }

private:
    std::string name_;
    Url root_;
    std::vector<Place> places_;
};

}  // namespace orbilane::testing
