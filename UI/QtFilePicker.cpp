#include "UI/QtFilePicker.h"
#include "UI/Views/WindowPlacement.h"

#include <QFileDialog>
#include <QStandardPaths>
#include <QStringList>

#include <memory>

namespace orbilane {

void QtFilePicker::pickFiles(const std::string& title, Completion done) {
    auto* dialog = new QFileDialog(nullptr, QString::fromStdString(title),
                                   QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setWindowModality(Qt::NonModal);
    // The answer comes once: accepted with files, or anything else as a cancel.
    auto pending = std::make_shared<Completion>(std::move(done));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, pending](int result) {
        if (!*pending) return;
        std::vector<std::filesystem::path> files;
        if (result == QDialog::Accepted) {
            for (const QString& file : dialog->selectedFiles()) files.emplace_back(file.toStdString());
        }
        auto callback = std::move(*pending);
        *pending = nullptr;
        callback(std::move(files));
    });
    showInFront(*dialog);
}

}  // namespace orbilane
