// The bus headers come before any Qt header: Qt's "signals" macro would hit DBusInterface::signals().
#include "Platform/DBus/DBusConnection.h"
#include "Shared/DBusShareSignals.h"

#include "OrbilaneShare/ShareProgram.h"
#include "Platform/Log.h"
#include "Shared/AppDefaultsStore.h"
#include "UI/QtMainQueue.h"
#include "UI/TerminationSignals.h"

#include <QApplication>

#include <chrono>
#include <mutex>
#include <thread>

namespace orbilane {

// Reads the items on a thread of its own and hands the result to the main queue; joined when
// the program goes, so no reading outlives it.
class ShareProgram::ThreadCollector {
public:
    explicit ThreadCollector(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {}
    ~ThreadCollector() {
        for (auto& thread : threads_) thread.join();
    }

    void collect(std::vector<ShareArgument> items, std::function<void(CollectedItems)> done) {
        threads_.emplace_back([queue = queue_, items = std::move(items), done = std::move(done)]() mutable {
            auto collected = collectShareItems(items);
            queue->post([done = std::move(done), collected = std::move(collected)]() mutable {
                done(std::move(collected));
            });
        });
    }

private:
    std::shared_ptr<MainQueue> queue_;
    std::vector<std::thread> threads_;
};

ShareProgram::ShareProgram(Environment environment) {
    auto& queue = environment.queue;
    if (!environment.collect) {
        threads_ = std::make_shared<ThreadCollector>(queue);
        environment.collect = [weak = std::weak_ptr<ThreadCollector>(threads_)](
                                  std::vector<ShareArgument> items, std::function<void(CollectedItems)> done) {
            if (auto threads = weak.lock()) threads->collect(std::move(items), std::move(done));
        };
    }
    if (!environment.now) {
        environment.now = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
    ShareController::Environment controllerEnvironment;
    controllerEnvironment.queue = queue;
    if (environment.shareSignals) {
        auto store = environment.store ? AppDefaultsStore(environment.store) : AppDefaultsStore::appGroup();
        controllerEnvironment.channel = std::make_shared<ShareHandoffChannel>(std::move(store), environment.shareSignals);
    }
    controllerEnvironment.now = std::move(environment.now);
    controllerEnvironment.collect = std::move(environment.collect);
    controllerEnvironment.items = std::move(environment.items);
    controller_ = ShareController::create(std::move(controllerEnvironment));

    std::weak_ptr<ShareController> weak = controller_;
    ShareSheetView::Callbacks callbacks;
    callbacks.onDeviceSelected = [weak](std::ptrdiff_t index) {
        if (auto controller = weak.lock()) controller->shareToDevice(index);
    };
    callbacks.onDismiss = [this] { finish(); };
    sheet_ = std::make_unique<ShareSheetView>(controller_->validDeviceEntries(), controller_->viewModel(), queue,
                                              std::move(callbacks));
}

ShareProgram::~ShareProgram() {
    controller_->release();
    sheet_.reset();
    threads_.reset();
}

void ShareProgram::start() {
    controller_->load();
    sheet_->present();
}

void ShareProgram::finish() {
    if (exitStatus_) return;
    exitStatus_ = controller_->dismiss();
    sheet_->hide();
    if (onFinished) onFinished(*exitStatus_);
}

int runShareProgram(std::vector<ShareArgument> items, const ShareProgramHooks& hooks) {
    // The run ends by the controller's word, not because a window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    auto queue = std::make_shared<QtMainQueue>();
    MainQueue::setMain(queue);
    int status = 1;
    {
        ShareProgram::Environment environment;
        environment.items = std::move(items);
        environment.queue = queue;
        if (auto bus = DBusConnection::openSessionBus()) {
            environment.shareSignals = std::make_shared<DBusShareSignals>(std::move(bus).value());
        } else {
            Logger::sharing().error("No session bus ({}): Orbilane cannot be reached, so no devices are offered",
                                    bus.error().describe());
        }
        ShareProgram program(std::move(environment));
        program.onFinished = [](int exitStatus) { QCoreApplication::exit(exitStatus); };
        auto termination = TerminationSignals::install();
        if (termination) {
            QObject::connect(termination.get(), &TerminationSignals::received, qApp, [&program] { program.finish(); });
        }
        program.start();
        if (hooks.started) hooks.started(program);
        if (!program.exitStatus()) QApplication::exec();
        // exec() may also end without a dismissal (the session ends): that is a close.
        program.finish();
        status = *program.exitStatus();
        if (hooks.finished) hooks.finished(status);
    }
    MainQueue::setMain(nullptr);
    return status;
}

}  // namespace orbilane
