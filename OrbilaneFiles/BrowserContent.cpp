#include "OrbilaneFiles/BrowserContent.h"

#include "UI/Browser/AndroidBrowserView.h"

#include <QPointer>

namespace orbilane {

namespace {

// The phone's browser view with no back button; closing the window stops its transfer.
class AndroidBrowserContent final : public BrowserContent {
public:
    AndroidBrowserContent(std::shared_ptr<FileSystem> fileSystem, std::shared_ptr<UserDefaults> preferences)
        : model_(std::make_shared<AndroidBrowserModel>(std::move(fileSystem), std::move(preferences))),
          view_(new AndroidBrowserView(model_)) {
        view_->setObjectName(QStringLiteral("androidBrowserView"));
    }

    QWidget* widget() override { return view_; }
    void willClose() override { model_->willClose(); }

private:
    std::shared_ptr<AndroidBrowserModel> model_;
    QPointer<AndroidBrowserView> view_;
};

}  // namespace

BrowserContentFactory androidBrowserContent(std::shared_ptr<UserDefaults> preferences) {
    return [preferences](std::shared_ptr<FileSystem> fileSystem) -> std::unique_ptr<BrowserContent> {
        return std::make_unique<AndroidBrowserContent>(std::move(fileSystem), preferences);
    };
}

}  // namespace orbilane
