#include "engine/quoted_text.h"
#include "launch/modes/debug_form.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(DebugForm, QuotesWithBackslashEscapes)
{
    struct Case {
        QString text;
        const char* expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"it's", R"("it\'s")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"one\ntwo\tthree\r", R"("one\ntwo\tthree\r")"},
        {QString(QChar(0)) + "x", R"("\0x")"},
        {"\x1b[0m\x7f", R"("\u{1B}[0m\u{7F}")"},
        {QString::fromUtf8("café ¿qué? 👋🏽"), "\"café ¿qué? 👋🏽\""}, // printable text stays as it is
    };
    for (const Case& c : cases)
        EXPECT_EQ(quoted(c.text).toStdString(), c.expected);
}

TEST(DebugForm, ListsAndFormats)
{
    EXPECT_EQ(DebugForm::list({}), "[]");
    EXPECT_EQ(DebugForm::list({"on@0.1s p=0.02", "cat's"}), R"(["on@0.1s p=0.02", "cat\'s"])");
    // The C library's rounding: halves of an exactly representable value go to the even digit.
    EXPECT_EQ(DebugForm::format("%.0f %.0f %5.1fs %s", 2.5, 3.5, 0.25, "\xc3\xa9"), "2 4   0.2s é");
}

} // namespace
} // namespace korvel
