#pragma once
// A file system whose listings and operations finish when the test says so. Listings wait in
// `loads` until answered; each change is an operation on a real queue whose worker waits until
// the test finishes it (with success, an error or a written file), so completions run on
// another thread as they do with a real file system.

#include "Files/FileSystem.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orbilane::testing {

class ScriptedFileSystem final : public FileSystem {
public:
    struct Load {
        Url folder;
        LoadHandler handler;
    };
    struct Call {
        std::string kind;  // "remove", "copy", "move", "createFolder"
        Url source;
        std::optional<Url> destination;
        std::shared_ptr<FileOperation> operation;
    };

    explicit ScriptedFileSystem(Url root, std::string name = "Pixel", std::vector<Place> places = {})
        : name_(std::move(name)), root_(std::move(root)), places_(std::move(places)) {}
    ~ScriptedFileSystem() override {
        // Workers still waiting end cancelled, before what their completions post to is gone.
        {
            std::lock_guard lock(mutex_);
            for (auto& gate : gates_) {
                if (gate) gate->set_value({FileError::sftp(SftpError::operationCancelled), false});
            }
        }
        for (auto& call : calls) call.operation->waitUntilFinished();
    }

    const std::string& name() const override { return name_; }
    const Url& rootUrl() const override { return root_; }
    const std::vector<Place>& places() const override { return places_; }

    void load(const Url& folder, LoadHandler handler) override { loads.push_back({folder, std::move(handler)}); }
    std::shared_ptr<FileOperation> remove(const Url& url) override {
        return start("remove", FileOperation::Kind::remove, url, std::nullopt);
    }
    std::shared_ptr<FileOperation> copy(const Url& source, const Url& destination) override {
        return start("copy", FileOperation::Kind::copy, source, destination);
    }
    std::shared_ptr<FileOperation> move(const Url& source, const Url& destination) override {
        return start("move", FileOperation::Kind::move, source, destination);
    }
    std::shared_ptr<FileOperation> createFolder(const Url& url) override {
        return start("createFolder", FileOperation::Kind::createFolder, url, url);
    }

    // Answers listing `index` (on the calling thread, as the real one answers on the main thread).
    void answerLoad(std::size_t index, Items items) { loads.at(index).handler(std::move(items), std::nullopt); }
    void failLoad(std::size_t index, FileError error) { loads.at(index).handler(unexpected(std::move(error)), std::nullopt); }

    // Finishes call `index` and waits until its completion has run. With `writeFile` the
    // destination (a local file) is written first, as a download would.
    void finish(std::size_t index, std::optional<FileError> error = std::nullopt, bool writeFile = false,
                const std::string& content = "data") {
        const auto& call = calls.at(index);
        if (writeFile && call.destination && call.destination->isFileUrl()) {
            std::ofstream(call.destination->filePath(), std::ios::binary) << content;
        }
        std::shared_ptr<std::promise<Outcome>> gate;
        {
            std::lock_guard lock(mutex_);
            gate = std::exchange(gates_.at(index), nullptr);
        }
        if (gate) gate->set_value({std::move(error), true});
        call.operation->waitUntilFinished();
    }

private:
    struct Outcome {
        std::optional<FileError> error;
        bool ran;
    };

    std::shared_ptr<FileOperation> start(std::string kind, FileOperation::Kind operationKind, const Url& source,
                                         std::optional<Url> destination) {
        auto operation = std::make_shared<FileOperation>(operationKind, source, destination);
        auto gate = std::make_shared<std::promise<Outcome>>();
        auto outcome = gate->get_future().share();
        std::weak_ptr<FileOperation> weak = operation;
        operation->addBlock([weak, outcome] {
            const auto result = outcome.get();
            auto op = weak.lock();
            if (!op) return;
            if (result.error) {
                op->fail(*result.error);
            } else {
                op->succeed();
            }
        });
        {
            std::lock_guard lock(mutex_);
            gates_.push_back(gate);
        }
        calls.push_back({std::move(kind), source, destination, operation});
        queue_.add(operation);
        return operation;
    }

public:
    std::vector<Load> loads;
    std::vector<Call> calls;

private:
    std::string name_;
    Url root_;
    std::vector<Place> places_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<std::promise<Outcome>>> gates_;
    OperationQueue queue_{64};
};

}  // namespace orbilane::testing
