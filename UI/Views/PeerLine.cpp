#include "UI/Views/PeerLine.h"

namespace orbilane {

QString peerLine(std::string_view utf8, int maxCharacters) {
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    for (auto& c : text) {
        const auto category = c.category();
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph || category == QChar::Other_Control) {
            c = QLatin1Char(' ');
        }
    }
    if (text.size() > maxCharacters) text = text.left(maxCharacters) + QStringLiteral("…");
    return text;
}

}  // namespace orbilane
