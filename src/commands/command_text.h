#pragma once

#include <QString>
#include <QStringView>

#include <vector>

// User-perceived characters (extended grapheme clusters) of the short texts that voice commands
// edit. Text made only of code units below U+0300 (other than CR) has one character per unit,
// which keeps the common case free of boundary analysis on every live pass.
namespace korvel::CommandText {

bool isSimple(QStringView text);
// The UTF-16 offset of every character start, followed by the text's length.
std::vector<int> bounds(const QString& text);
int length(const QString& text);
// UTF-16 length of the first and of the last character (0 for an empty text).
int firstLength(QStringView text);
int lastLength(QStringView text);
// The last character when it is a single code unit, otherwise a null QChar.
QChar lastUnit(QStringView text);
// The characters [from, to) of the text.
QString slice(const QString& text, int from, int to);
// The text with its first character upper- or lower-cased and the rest unchanged.
QString withFirstUpper(const QString& text);
QString withFirstLower(const QString& text);
// Whether the first code point is an uppercase letter.
bool startsUpper(QStringView text);
// Whether the last code point is punctuation.
bool endsWithPunctuation(QStringView text);
// The text without punctuation code points at either end.
QStringView trimPunctuation(QStringView text);
// The text without any of `chars` at either end.
QStringView trimChars(QStringView text, QStringView chars);

} // namespace korvel::CommandText
