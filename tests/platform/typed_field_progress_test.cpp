#include "platform/linux/typed_field_progress.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

FocusedField::Element read(const QString& value, qsizetype caret, qsizetype selected = 0)
{
    FocusedField::Element element;
    element.value = value;
    element.selectedTextRange = TextRange{caret, selected};
    return element;
}

// A stream of "añb" typed into "[|]" (the caret between the brackets) after "x" was typed there.
TEST(TypedFieldProgress, CountsWhatTheFieldShowsOfTheStreamAndNothingElse)
{
    TypedFieldProgress progress;
    ASSERT_FALSE(progress.begin(read("[|]", 1), "x", {})); // the field does not show "x" yet
    ASSERT_TRUE(progress.begin(read("[x|]", 2), "x", {}));
    progress.append(QString::fromUtf8("añb"));
    struct Case {
        QString value;
        qsizetype caret;
        std::optional<qsizetype> arrived;
    } cases[] = {
        {"[x|]", 2, 0},
        {QString::fromUtf8("[xañ|]"), 4, 2},
        {QString::fromUtf8("[xañb|]"), 5, 3},
        // Text the stream does not explain: the user typed, the caret moved, another field.
        {QString::fromUtf8("[xaz|]"), 4, std::nullopt},
        {QString::fromUtf8("[xañ|]"), 3, std::nullopt},
        {"other", 5, std::nullopt},
        {QString::fromUtf8("[xañbc|]"), 6, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        EXPECT_EQ(progress.arrived(read(c.value, c.caret)), c.arrived);
    }
    EXPECT_EQ(progress.arrived(std::nullopt), std::nullopt); // the field did not answer
}

TEST(TypedFieldProgress, AStreamReplacesTheSelectionItStartsOn)
{
    TypedFieldProgress progress;
    ASSERT_TRUE(progress.begin(read("keep old tail", 5, 3), {}, {}));
    progress.append("new");
    EXPECT_EQ(progress.arrived(read("keep old tail", 5, 3)), 0); // nothing arrived yet
    EXPECT_EQ(progress.arrived(read("keep n tail", 6)), 1);
    EXPECT_EQ(progress.arrived(read("keep new tail", 8)), 3);
    // A selection elsewhere is not the stream's; one at its start counts as nothing arrived, so
    // keys are waited for rather than taken as read.
    EXPECT_EQ(progress.arrived(read("keep new tail", 6, 2)), std::nullopt);
    EXPECT_EQ(progress.arrived(read("keep new tail", 5, 3)), 0);
}

} // namespace
} // namespace korvel
