#include "UI/MenuText.h"

namespace orbilane {

QString menuSafeText(std::string_view utf8) {
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    QString safe;
    safe.reserve(text.size());
    for (const QChar c : text) {
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            continue;
        }
        if (c == u'&') safe += u'&';
        safe += c;
    }
    return safe;
}

QString deviceMenuItemText(std::string_view name, const QString& badge) {
    QString text = menuSafeText(name);
    if (!badge.isEmpty()) text += u'\t' + badge;
    return text;
}

}  // namespace orbilane
