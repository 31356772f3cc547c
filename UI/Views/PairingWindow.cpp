#include "UI/Views/PairingWindow.h"

#include "UI/Controllers/PairingViewModel.h"
#include "UI/Views/PairingView.h"
#include "UI/Views/PeerLine.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace orbilane {

PairingWindow::PairingWindow(PairingViewModel* viewModel, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      view_(new PairingView(viewModel, this)) {
    setObjectName(QStringLiteral("pairingWindow"));
    // The window manager shows the title: it names the device, as several may ask at once.
    showTitle(viewModel->deviceName());
    connect(viewModel, &PairingViewModel::deviceNameChanged, this, [this](const std::string& name) { showTitle(name); });
    setAttribute(Qt::WA_DeleteOnClose, false);
    // A dialog closing never ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    setFocusProxy(view_);
    view_->setFocusPolicy(Qt::StrongFocus);
}

void PairingWindow::showTitle(const std::string& deviceName) {
    setWindowTitle(tr("Pairing with %1 — Orbilane").arg(peerLine(deviceName)));
}

QSize PairingWindow::sizeFor(PairingState state) {
    return isRequestState(state) ? QSize(340, 480) : QSize(300, 380);
}

void PairingWindow::closeEvent(QCloseEvent* event) {
    // Closing is always allowed; what it means for the pairing is the controller's business.
    event->accept();
    if (auto handler = onClose_) handler();
}

void PairingWindow::keyPressEvent(QKeyEvent* event) {
    if ((event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) &&
        view_->handleKey(event->key())) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace orbilane
