#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace korvel::VoiceCommands {

// Whether the shared system word list holds a line exactly as given.
bool systemWordListContains(const QString& word);

// What the renderer asks of the desktop: the applications, websites and browser profiles a spoken
// name may mean, and the word list that tells common nouns from names. A value, so each caller
// (the live loop, the history rebuild on its own thread) renders with its own copy. An empty
// function finds nothing; the word list defaults to the system's.
struct Lookups {
    using UrlLookup = std::function<std::optional<QUrl>(const QString& name)>;
    using NameLookup = std::function<std::optional<QString>(const QString& spoken)>;
    using WordListTest = std::function<bool(const QString& word)>;

    UrlLookup findApp;
    UrlLookup findWebsite;
    NameLookup findProfile;
    WordListTest dictionaryContains = systemWordListContains;
};

} // namespace korvel::VoiceCommands
