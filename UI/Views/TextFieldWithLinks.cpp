#include "UI/Views/TextFieldWithLinks.h"

#include "UI/Views/Style.h"

#include <QDesktopServices>
#include <QRegularExpression>

namespace orbilane {

LinkedText replaceMarkdownWithLinks(const QString& value) {
    // Link text without "]", target without ")", neither empty; line breaks are allowed.
    static const QRegularExpression pattern(QStringLiteral("\\[([^\\]]+)\\]\\(([^)]+)\\)"));
    LinkedText linked;
    qsizetype last = 0;
    auto matches = pattern.globalMatch(value);
    while (matches.hasNext()) {
        const auto match = matches.next();
        linked.text += value.mid(last, match.capturedStart() - last);
        const QString text = match.captured(1);
        const QUrl url(match.captured(2), QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty()) {
            linked.links.push_back({linked.text.size(), text.size(), url});
        }
        linked.text += text;
        last = match.capturedEnd();
    }
    linked.text += value.mid(last);
    return linked;
}

QString linkedTextHtml(const LinkedText& linked, const QColor& linkColor) {
    const auto escape = [](const QString& text) {
        return text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    };
    QString html;
    qsizetype at = 0;
    for (const auto& link : linked.links) {
        html += escape(linked.text.mid(at, link.position - at));
        html += QStringLiteral("<a style=\"color:%1; text-decoration:none\" href=\"%2\">%3</a>")
                    .arg(linkColor.name(), link.url.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                         escape(linked.text.mid(link.position, link.length)));
        at = link.position + link.length;
    }
    html += escape(linked.text.mid(at));
    return html;
}

TextFieldWithLinks::TextFieldWithLinks(const QString& value, QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(this, &QLabel::linkActivated, this, [](const QString& link) {
        if (auto& open = linkOpener()) open(QUrl(link, QUrl::StrictMode));
    });
    setValue(value);
}

TextFieldWithLinks::LinkOpener& TextFieldWithLinks::linkOpener() {
    static LinkOpener opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

void TextFieldWithLinks::setValue(const QString& value) {
    value_ = value;
    render();
}

void TextFieldWithLinks::setTransformsMarkdownLinks(bool transforms) {
    transforms_ = transforms;
    render();
}

void TextFieldWithLinks::render() {
    if (!transforms_) {
        linked_ = {value_, {}};
        setTextFormat(Qt::PlainText);
        setText(value_);
        return;
    }
    linked_ = replaceMarkdownWithLinks(value_);
    setTextFormat(Qt::RichText);
    setText(linkedTextHtml(linked_, style::accent(palette())));
}

}  // namespace orbilane
