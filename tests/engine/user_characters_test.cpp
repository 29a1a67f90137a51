// The characters split off the end of a text are the whole text's last characters, whatever joins
// them to what comes before: combining marks, joiners, flags, line ends, prepended signs.
#include "engine/user_characters.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace korvel {
namespace {

QString ucs(std::initializer_list<char32_t> codePoints)
{
    return QString::fromUcs4(std::data(codePoints), qsizetype(codePoints.size()));
}

TEST(UserCharacters, TheTailSplitAgreesWithTheWholeSplit)
{
    const QString family = ucs({0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467}); // one character
    const QString flags = ucs({0x1F1FA, 0x1F1F8, 0x1F1EB, 0x1F1F7, 0x1F1E9, 0x1F1EA});
    const std::pair<const char*, QString> pieces[] = {
        {"decomposed accents", QString::fromUtf8("cafe\u0301 e\u0301\u0323 ")},
        {"skin tones and families", QString::fromUtf8("ok 👍🏽 ") + family + " "},
        {"flags, an odd run of regional indicators", "a" + flags + ucs({0x1F1EB}) + "b" + flags},
        {"CR LF", "line one\r\nline two\r\n"},
        {"Hebrew with points", QString::fromUtf8("שָׁלוֹם עוֹלָם ")},
        {"Devanagari conjuncts", QString::fromUtf8("क्षमा क्षत्रिय ")},
        {"Hangul jamo", ucs({0x1100, 0x1161, 0x11A8, 0x1100, 0x1161}) + " "},
        {"an Arabic number sign before digits", ucs({0x0600}) + "12 " + ucs({0x0600}) + "3"},
        // Characters of 8 units: a first read of 64 holds as many as 9 of them ask for, and one
        // that began too late would be taken.
        {"prepended signs before marked digits",
         ucs({0x0600}) + "1" + QString(6, QChar(0x0301)) + ucs({0x110BD}) + "2" + QString(5, QChar(0x0301))},
        {"a joiner before a letter", ucs({0x1F600, 0x200D}) + "x" + ucs({0x200D, 0x00A9})},
        {"CJK", QString::fromUtf8("你好，世界。")},
    };
    for (const auto& [name, piece] : pieces) {
        // Long enough that the tail is read in parts, with the piece cut at every place.
        for (const QString& text : {piece, piece.repeated(40), piece.repeated(40).chopped(1), piece.repeated(40) + "z",
                                    piece.repeated(40) + "zz", piece.repeated(40) + "zzz", flags.repeated(60) + ucs({0x1F1EB}) + piece}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(text.size()) + " units");
            const std::vector<QString> whole = UserCharacters::split(text);
            const qsizetype n = qsizetype(whole.size());
            std::vector<qsizetype> counts{n - 1, n, n + 1, 10 * n};
            for (qsizetype count = 0; count <= std::min<qsizetype>(n, 100); ++count)
                counts.push_back(count); // where the tail read first holds just `count` characters, or one more
            for (qsizetype count : counts) {
                if (count < 0)
                    continue;
                const std::vector<QString> expected(whole.end() - std::min(count, n), whole.end());
                ASSERT_EQ(UserCharacters::last(text, count), expected) << count;
            }
        }
    }
}

TEST(UserCharacters, SplitsIntoWholeCharacters)
{
    const std::vector<QString> expected{"e\u0301", "\r\n", ucs({0x1F1EB, 0x1F1F7}), ucs({0x1F44D, 0x1F3FD}), "a"};
    QString text;
    for (const QString& c : expected)
        text += c;
    EXPECT_EQ(UserCharacters::split(text), expected);
    EXPECT_EQ(UserCharacters::last(text, 2), std::vector<QString>(expected.end() - 2, expected.end()));
    EXPECT_TRUE(UserCharacters::split(QString()).empty());
    EXPECT_TRUE(UserCharacters::last(QString(), 3).empty());
}

} // namespace
} // namespace korvel
