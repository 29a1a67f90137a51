/*
 * Turns debug-log texts into history entries and finds the application a recording started in.
 * parse reads every line of every text in order, keeps a running application and a pending
 * recording name that carry across lines and from one text to the next, and turns each dated
 * summary line into one entry that takes both. startedInto scans the same kind of texts for the
 * first start line dated at or after a given moment.
 */
#include "app/history_log.h"

#include <algorithm>
#include <cmath>

namespace korvel::HistoryLog {

QList<HistoryEntry> parse(const QList<QByteArray>& texts, const ApplicationNames& names, const Render& render)
{
    static const QString recordingInto = QStringLiteral("Recording into ");
    static const QString savedRecording = QStringLiteral("Saved recording ");

    QList<HistoryEntry> entries;
    // The application holds until the next "Recording into" line replaces it, so summary lines
    // before any such line get the unknown application.
    QString app = QString::fromLatin1(HistoryEntry::unknownApp);
    std::optional<QString> pendingWav;
    for (const QByteArray& text : texts) {
        for (const QByteArray& bytes : text.split('\n')) {
            if (bytes.isEmpty())
                continue;
            const QString line = QString::fromUtf8(bytes);
            const qsizetype space = line.indexOf(QLatin1Char(' '));
            // Drops the first space-separated token, the time stamp; a line without a space is
            // taken whole as the message.
            const QString message = space < 0 ? line : line.mid(space + 1);

            if (message.startsWith(recordingInto)) {
                const QString rest = message.mid(recordingInto.size());
                const qsizetype comma = rest.indexOf(QLatin1Char(','));
                // The identifier is the text before the first comma: "Recording into abc, 2
                // channels" gives "abc". With no comma it stays empty, and the application becomes
                // the unknown one.
                const QString identifier = comma < 0 ? QString() : rest.left(comma);
                std::optional<QString> name;
                if (!identifier.isEmpty() && names)
                    name = names(identifier);
                // A display name from the look-up wins; otherwise the identifier is its own name.
                app = name ? *name : identifier.isEmpty() ? QString::fromLatin1(HistoryEntry::unknownApp) : identifier;
                // A recording saved before this start belongs to no later summary, so it is
                // dropped.
                pendingWav.reset();
            } else if (message.startsWith(savedRecording)) {
                const QString name = message.mid(savedRecording.size());
                // Only a name inside the recordings folder may ever be opened from the history.
                if (HistoryEntry::isPlainFileName(name))
                    pendingWav = name;
                else
                    pendingWav.reset();
            } else if (message.startsWith(QLatin1Char('[')) && message.contains(QLatin1Char(']'))) {
                // The date comes from the whole line, not the message. An undated summary adds
                // nothing and keeps the pending recording for the next one.
                const std::optional<QDateTime> date = HistoryFile::parseIsoDate(line.left(20));
                if (!date)
                    continue;
                const qsizetype close = message.indexOf(QLatin1Char(']'));
                // The tag is the text between the opening bracket and the first closing bracket.
                const QString tag = message.mid(1, close - 1);
                const QString spoken = message.mid(close + 1);
                // Only spaces and tabs are trimmed from both ends, before the words are split on
                // single spaces.
                qsizetype first = 0, last = spoken.size();
                auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
                while (first < last && blank(spoken.at(first)))
                    ++first;
                while (last > first && blank(spoken.at(last - 1)))
                    --last;
                const QStringList words =
                    spoken.mid(first, last - first).split(QLatin1Char(' '), Qt::SkipEmptyParts);
                const QString rendered = render ? render(words) : words.join(QLatin1Char(' '));

                bool ok = false;
                const qsizetype s = tag.indexOf(QLatin1Char('s'));
                // The duration is the tag up to its first 's': "2.5s audio, hold-to-talk" gives
                // 2.5. Text that does not parse, or an infinite or NaN value, gives 0.
                double duration = (s < 0 ? tag : tag.left(s)).toDouble(&ok);
                if (!ok || !std::isfinite(duration))
                    duration = 0;
                const bool onRelease = tag.contains(QLatin1String("hold-to-talk"));
                entries.append({QUuid::createUuid(), *date, app,
                                QString::fromLatin1(onRelease ? HistoryEntry::onReleaseMode : HistoryEntry::liveMode),
                                QString::fromLatin1(onRelease ? HistoryEntry::holdGesture : HistoryEntry::tapGesture),
                                duration, rendered, pendingWav, false});
                // A saved recording goes to at most one entry.
                pendingWav.reset();
            }
        }
    }
    // Entries were appended oldest first, so reversing puts the newest first.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

std::optional<QString> startedInto(const QList<QByteArray>& texts, const QDateTime& start)
{
    static const QByteArray starts[] = {"Recording into ", "Command mode into "};
    static const QByteArray launched = "Launched. ";
    for (const QByteArray& text : texts) {
        for (const QByteArray& bytes : text.split('\n')) {
            const qsizetype space = bytes.indexOf(' ');
            if (space != 20)
                continue; // no time stamp: a message's second line
            const std::optional<QDateTime> date = HistoryFile::parseIsoDate(QString::fromLatin1(bytes.left(20)));
            // Lines with an unreadable date, or dated before the start, are passed over.
            if (!date || *date < start)
                continue;
            const QByteArray message = bytes.mid(space + 1);
            if (message.startsWith(launched)) {
                // A launch in the recording's own second may be the one that recorded it.
                if (*date > start)
                    return std::nullopt;
                continue;
            }
            for (const QByteArray& prefix : starts) {
                if (!message.startsWith(prefix))
                    continue;
                const QByteArray rest = message.mid(prefix.size());
                const qsizetype comma = rest.indexOf(',');
                const QString identifier = QString::fromUtf8(comma < 0 ? QByteArray() : rest.left(comma));
                // The first start line at or after the start decides. An empty or "?" identifier
                // ends the search with nothing; later lines are not tried.
                if (identifier.isEmpty() || identifier == QLatin1String("?"))
                    return std::nullopt;
                return identifier;
            }
        }
    }
    return std::nullopt;
}

} // namespace korvel::HistoryLog
