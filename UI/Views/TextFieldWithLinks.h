#pragma once
// Labels of the program's own texts that carry links written as [text](url): the brackets and
// target go, the text stays and becomes a link in the accent colour, and clicking it opens the
// target through the desktop. Only for texts the program wrote: everything but the links is
// escaped, and a peer's text never goes through here.

#include <QLabel>
#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

namespace orbilane {

struct TextLink {
    qsizetype position = 0;  // in the text without the markup
    qsizetype length = 0;
    QUrl url;
};

struct LinkedText {
    QString text;  // the value with every [text](url) replaced by its text
    std::vector<TextLink> links;
};

// Replaces every [text](url) by its text. A target that is no valid URL leaves the text plain,
// without a link; "[](x)" and "[x]()" are no links and stay as they are.
LinkedText replaceMarkdownWithLinks(const QString& value);
// The label markup of `linked`: the text escaped, the links as anchors with escaped targets,
// line breaks kept.
QString linkedTextHtml(const LinkedText& linked, const QColor& linkColor);

class TextFieldWithLinks : public QLabel {
    Q_OBJECT

public:
    using LinkOpener = std::function<void(const QUrl&)>;

    explicit TextFieldWithLinks(const QString& value = QString(), QWidget* parent = nullptr);

    // The text as written, with its [text](url) markup.
    const QString& value() const { return value_; }
    void setValue(const QString& value);
    // Off: the value is shown as it stands, brackets and all. On by default.
    bool transformsMarkdownLinks() const { return transforms_; }
    void setTransformsMarkdownLinks(bool transforms);
    const LinkedText& linkedText() const { return linked_; }

    // Where clicked links go: the desktop's default handler, or a test's recorder.
    static LinkOpener& linkOpener();

private:
    void render();

    QString value_;
    LinkedText linked_;
    bool transforms_ = true;
};

}  // namespace orbilane
