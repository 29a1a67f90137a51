#pragma once

#include "commands/render_cache.h"
#include "commands/render_settings.h"
#include "commands/voice_command_lookups.h"
#include "commands/voice_command_types.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

namespace korvel::VoiceCommands {

// The text to type and the actions asked for by one segment's words. Pure: the same words and
// state always give the same result, so the live loop can render the growing list on every pass.
// - lookups: what names and words mean on this desktop; settings: the user's writing switches;
// - words: as the speech model spells them (capitalised, with attached punctuation);
// - leadingSpace: the segment follows text without a separating space, so it starts with one;
// - startCase: casing of the first word when nothing but spaces precedes it;
// - afterSelection: the segment starts right after a voice selection, which "delete" removes;
// - inlineInsert: the segment goes before existing text, so a single final "." is dropped.
Rendered render(const Lookups& lookups, RenderSettings settings, const QStringList& words, bool leadingSpace,
                StartCase startCase, bool afterSelection, bool inlineInsert);
// The same rendering, reusing what `cache` kept from rendering an earlier list that began with
// the same words (and keeping what this one can give the next).
Rendered render(const Lookups& lookups, RenderSettings settings, const QStringList& words, bool leadingSpace,
                StartCase startCase, bool afterSelection, bool inlineInsert, RenderCache& cache);
// The same for the segment list[first..] of a list whose owner keeps its running hashes: the
// cache checks the words it depends on by one hash, so a pass costs the same however long the
// segment has grown.
Rendered render(const Lookups& lookups, RenderSettings settings, const QStringList& list, qsizetype first,
                const WordHashes& hashes, bool leadingSpace, StartCase startCase, bool afterSelection,
                bool inlineInsert, RenderCache& cache);

// A spoken word lower-cased, composed (NFC) and trimmed of punctuation at both ends; the
// typographic apostrophe becomes the typewriter one so either spelling matches.
QString normalForm(const QString& word);

// --- Text edits on the segment text; positions count user-perceived characters. ---

// The half-open character range [first, second) of the last run of tokens whose normal forms
// equal `words`, without trailing punctuation other than the apostrophe.
std::optional<std::pair<int, int>> findLast(const QStringList& words, const QString& text);
bool replaceLast(const Lookups& lookups, const QStringList& words, const QString& replacement, QString& text);
bool removeLast(const QString& word, QString& text);
void deleteLastSentence(QString& text);
void deleteLastWord(QString& text);
int sentenceStart(const QString& text);
QList<DisplayToken> pillTokens(const QString& text, const QList<DisplayToken>& spoken);

// --- Casing rules. ---
bool lowercaseIsSafe(const QString& word);
// Whether a capitalised word is a common noun that the word list has in lower case (and that
// names no application).
bool isCommonNoun(const Lookups& lookups, const QString& word);
QString lowercasingSentenceStarts(const Lookups& lookups, const QString& text);

// A spoken tab position from normal-form words; 0 means the last tab.
std::optional<int> tabPosition(const QStringList& words);

// The rendering of a command-mode instruction when it is a plain voice action (open, browser
// action, Return) with nothing to type; none when it should go to the text model instead.
std::optional<Rendered> commandModeAction(const Lookups& lookups, const QString& text);

} // namespace korvel::VoiceCommands
