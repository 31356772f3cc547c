// [text](url) in the program's own label texts: replacement and offsets, what stays plain,
// escaping of everything around the links, and clicks going to the link opener.

#include "UI/Views/TextFieldWithLinks.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace orbilane {
namespace {

struct LinkCase {
    const char* name;
    QString value;
    QString text;
    std::vector<std::pair<qsizetype, QString>> links;  // position, url
};

class MarkdownLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(MarkdownLinkTest, ReplacesEachLinkByItsText) {
    const auto& param = GetParam();
    const auto linked = replaceMarkdownWithLinks(param.value);
    EXPECT_EQ(linked.text, param.text);
    ASSERT_EQ(linked.links.size(), param.links.size());
    for (std::size_t i = 0; i < linked.links.size(); ++i) {
        EXPECT_EQ(linked.links[i].position, param.links[i].first);
        EXPECT_EQ(linked.links[i].url.toString(), param.links[i].second);
    }
}

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Links, MarkdownLinkTest,
    ::testing::Values(
        LinkCase{"One", "See [the guide](https://example.org/guide) first.", "See the guide first.",
                 {{4, "https://example.org/guide"}}},
        LinkCase{"Two", "[a](https://a.example) and [bb](https://b.example)", "a and bb",
                 {{0, "https://a.example"}, {6, "https://b.example"}}},
        LinkCase{"Unparsable", "Go [there](ht tp://x) now", "Go there now", {}},
        LinkCase{"EmptyText", "[](x) stays", "[](x) stays", {}},
        LinkCase{"EmptyTarget", "[x]() stays", "[x]() stays", {}},
        LinkCase{"NoTarget", "just [brackets] here", "just [brackets] here", {}},
        LinkCase{"LineBreakInText", "[two\nlines](https://c.example)", "two\nlines", {{0, "https://c.example"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextFieldWithLinksTest, EscapesTheTextAndTheTargetAndOpensClickedLinksThroughTheOpener) {
    const auto linked = replaceMarkdownWithLinks(QStringLiteral("<b>x</b> & [y<i>](https://e.example/?a=1&b=2)"));
    const QString html = linkedTextHtml(linked, Qt::blue);
    EXPECT_TRUE(html.startsWith(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; <a "))) << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("href=\"https://e.example/?a=1&amp;b=2\">y&lt;i&gt;</a>")))
        << html.toStdString();
    // A quote cannot close the attribute: such a target is no URL, and its text stays plain.
    const auto quoted = replaceMarkdownWithLinks(QStringLiteral("[z](https://e.example/\"><img src=x>)"));
    EXPECT_TRUE(quoted.links.empty());
    EXPECT_FALSE(linkedTextHtml(quoted, Qt::blue).contains(QStringLiteral("<img")));

    std::vector<QUrl> opened;
    auto previous = TextFieldWithLinks::linkOpener();
    TextFieldWithLinks::linkOpener() = [&](const QUrl& url) { opened.push_back(url); };
    TextFieldWithLinks field(QStringLiteral("Read [this](https://docs.example/page)."));
    EXPECT_EQ(field.linkedText().text, "Read this.");
    emit field.linkActivated(QStringLiteral("https://docs.example/page"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front().toString(), "https://docs.example/page");

    field.setTransformsMarkdownLinks(false);
    EXPECT_EQ(field.textFormat(), Qt::PlainText);
    EXPECT_EQ(field.text(), "Read [this](https://docs.example/page).");
    TextFieldWithLinks::linkOpener() = previous;
}

}  // namespace
}  // namespace orbilane
