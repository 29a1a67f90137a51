#include "engine/user_characters.h"

#include "engine/text_scan.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace korvel::UserCharacters {

namespace {

// Characters that join the one after them into one character (grapheme break property Prepend).
bool isPrepend(char32_t c)
{
    return (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x0890 || c == 0x0891 || c == 0x08E2
        || c == 0x0D4E || c == 0x110BD || c == 0x110CD || c == 0x111C2 || c == 0x111C3 || c == 0x1193F || c == 0x11941
        || c == 0x11A3A || (c >= 0x11A84 && c <= 0x11A89) || c == 0x11D46 || c == 0x11F02;
}

// Letters that never join the character before them, nor let a sequence before them reach past
// them: no mark, joiner, pictograph, regional indicator, Hangul jamo or Indic consonant.
bool standsAlone(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x20 && u <= 0x7E) || (u >= 0x00C0 && u <= 0x024F) || (u >= 0x0391 && u <= 0x03C9)
        || (u >= 0x0410 && u <= 0x044F) || (u >= 0x05D0 && u <= 0x05EA) || (u >= 0x0621 && u <= 0x064A)
        || (u >= 0x3041 && u <= 0x3096) || (u >= 0x30A1 && u <= 0x30FA) || (u >= 0x4E00 && u <= 0x9FFF);
}

// Whether a character begins at `at` whatever comes before the character ending there: after a
// line feed, or at a letter that stands alone after anything but a prepended character. The
// characters from there on are then the same in the whole text and in its tail from there.
bool beginsCharacter(QStringView text, qsizetype at)
{
    if (text[at - 1] == u'\n')
        return true;
    return standsAlone(text[at]) && !isPrepend(TextScan::codePointBefore(text, at));
}

} // namespace

std::vector<QString> split(QStringView text)
{
    std::vector<QString> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        out.push_back(text.sliced(start, end - start).toString());
        start = end;
    }
    return out;
}

std::vector<QString> last(QStringView text, qsizetype count)
{
    if (count <= 0)
        return {};
    // A character is seldom more than a few units; a tail too short is read again, longer.
    for (qsizetype span = std::max<qsizetype>(64, 4 * count);; span *= 4) {
        qsizetype from = std::max<qsizetype>(text.size() - span, 0);
        while (from > 0 && !beginsCharacter(text, from))
            --from;
        std::vector<QString> characters = split(text.sliced(from));
        if (qsizetype(characters.size()) >= count) {
            characters.erase(characters.begin(), characters.end() - count);
            return characters;
        }
        if (from == 0)
            return characters;
    }
}

} // namespace korvel::UserCharacters
