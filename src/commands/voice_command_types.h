#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace korvel::VoiceCommands {

// How the first typed word of a segment is cased when nothing but spaces precedes it.
enum class StartCase { keep, capitalize, lowercase };

// An application bundle or a website to open.
struct OpenTarget {
    enum class Kind { app, website };
    Kind kind = Kind::app;
    QUrl url;

    static OpenTarget app(QUrl url) { return {Kind::app, std::move(url)}; }
    static OpenTarget website(QUrl url) { return {Kind::website, std::move(url)}; }
    friend bool operator==(const OpenTarget&, const OpenTarget&) = default;
};

// A browser, window or scroll action.
struct TabAction {
    enum class Kind {
        tab,       // switch to the tab whose title best matches `text`
        tabNumber, // switch to the tab at `number`; 0 is the last tab
        profile,   // switch to the browser profile named `text`
        nextTab,
        previousTab,
        scrollDown,
        scrollUp,
        scrollToTop,
        scrollToBottom,
        nextWindow,
        previousWindow,
        newTab,
        closeTab,
        reopenTab,
        newWindow,
    };
    Kind kind = Kind::nextTab;
    QString text;
    int number = 0;

    static TabAction tab(QString title) { return {Kind::tab, std::move(title), 0}; }
    static TabAction tabNumber(int position) { return {Kind::tabNumber, {}, position}; }
    static TabAction profile(QString name) { return {Kind::profile, std::move(name), 0}; }
    static TabAction of(Kind kind) { return {kind, {}, 0}; }

    // The case name alone ("nextTab", "tabNumber", ...).
    QString caseName() const;
    // The case name with its value in parentheses, a text value quoted: nextTab, tabNumber(3),
    // tab("budget report").
    QString description() const;

    // Only the payload that the case carries takes part.
    friend bool operator==(const TabAction& a, const TabAction& b);
};

enum class BeyondKind { word, sentence, selection };

// A deletion of text that was in the field before the segment began.
struct Beyond {
    int wordIndex = 0; // the first word of the command that asked for it
    BeyondKind kind = BeyondKind::word;
    friend bool operator==(const Beyond&, const Beyond&) = default;
};

// One token of the floating pill.
struct DisplayToken {
    QString text;
    bool isCommand = false; // a recognised command, or the line-break mark
    friend bool operator==(const DisplayToken&, const DisplayToken&) = default;
};

// What a word list renders to. Lengths count user-perceived characters.
struct Rendered {
    QString text;
    int selectLast = 0;   // characters to select, counted back from the end once selectOffset are skipped
    int selectOffset = 0; // characters at the end of text that lie after the selection
    bool pressReturn = false;
    std::optional<QString> rewrite;
    QList<Beyond> beyond;
    std::optional<OpenTarget> open;
    std::optional<TabAction> tab;
    bool stop = false;
    int resumeAt = 0;
    QList<DisplayToken> display;

    // The start case for text that replaces this rendering's selection.
    StartCase caseForSelection() const;

    friend bool operator==(const Rendered&, const Rendered&) = default;
};

} // namespace korvel::VoiceCommands
