#include "Orbilane/ApplicationMain.h"

#include "Orbilane/InstanceReopen.h"
#include "UI/TerminationSignals.h"
#include "Platform/Log.h"
#include "UI/QtMainQueue.h"
#include "UI/SingleInstanceAlert.h"

#include <QApplication>

namespace orbilane {

int runApplication(App::Environment environment, const ApplicationHooks& hooks) {
    // The program lives in the tray: closing its last window leaves it running.
    QApplication::setQuitOnLastWindowClosed(false);
    auto queue = std::make_shared<QtMainQueue>();
    MainQueue::setMain(queue);
    int status = 0;
    {
        auto app = App::create(std::move(environment));
        if (auto locked = app->checkOneAppInstanceRunning(); !locked) {
            const bool held = locked.error().kind == SingleInstanceLockError::Kind::held;
            // Opening the program again: the running copy comes forward behind our alert.
            if (held) InstanceReopen::request(app->config()->hostDeviceId());
            makeSingleInstanceAlert(locked.error())->exec();
            status = held ? 0 : 1;
        } else {
            auto termination = TerminationSignals::install();
            if (termination) QObject::connect(termination.get(), &TerminationSignals::received, qApp, &QCoreApplication::quit);
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [weak = std::weak_ptr<App>(app)] {
                if (auto self = weak.lock()) self->terminate();
            });
            if (hooks.beforeLaunch) hooks.beforeLaunch(*app);
            app->launch();
            if (hooks.afterLaunch) hooks.afterLaunch(*app);
            QApplication::exec();
            app->terminate();
        }
    }
    MainQueue::setMain(nullptr);
    return status;
}

}  // namespace orbilane
