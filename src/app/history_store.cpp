#include "app/history_store.h"

#include "commands/voice_commands.h"
#include "engine/debug_log.h"
#include "platform/damaged_file.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

HistoryStore::ApplicationNames& applicationNames()
{
    static HistoryStore::ApplicationNames names;
    return names;
}

QString defaultUrl() { return Paths::supportFolder() + QStringLiteral("/history.json"); }

std::optional<QByteArray> readWhole(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = file.readAll();
    if (file.error() != QFile::NoError)
        return std::nullopt;
    return data;
}

} // namespace

HistoryStore::HistoryStore(QObject* parent) : HistoryStore(defaultUrl(), parent) {}

HistoryStore::HistoryStore(const QString& url, QObject* parent) : QObject(parent), url_(url)
{
    QDir().mkpath(QFileInfo(url_).absolutePath());
}

QString HistoryStore::recordingsFolder()
{
    static const QString folder = Paths::recordingsFolder();
    return folder;
}

void HistoryStore::setApplicationNames(ApplicationNames names) { applicationNames() = std::move(names); }

void HistoryStore::load()
{
    mayWrite_ = true;
    if (!QFileInfo::exists(url_)) {
        entries_ = importFromLog();
        emit entriesChanged();
        save();
        return;
    }
    const std::optional<QByteArray> data = readWhole(url_);
    if (data) {
        if (std::optional<QList<HistoryEntry>> decoded = HistoryFile::decode(*data)) {
            entries_ = std::move(*decoded);
            emit entriesChanged();
            return;
        }
    }
    // What the user dictated so far must survive: the file goes aside before anything is written.
    const std::optional<QString> aside = DamagedFile::keepAside(url_);
    if (aside) {
        DebugLog::write("History file " + url_ + " could not be read; kept it as " + *aside +
                        " and rebuilt the history from the debug log");
    } else {
        mayWrite_ = false;
        DebugLog::write("History file " + url_ +
                        " could not be read and could not be set aside; left it in place and will not write "
                        "the history until Korvel starts again");
    }
    entries_ = importFromLog();
    emit entriesChanged();
    save();
}

void HistoryStore::insert(const HistoryEntry& entry)
{
    entries_.prepend(entry);
    emit entriesChanged();
    save();
}

void HistoryStore::toggleFlag(const QUuid& id)
{
    for (HistoryEntry& entry : entries_) {
        if (entry.id == id) {
            entry.flagged = !entry.flagged;
            emit entriesChanged();
            save();
            return;
        }
    }
}

void HistoryStore::save()
{
    if (!mayWrite_)
        return;
    QSaveFile file(url_);
    if (!file.open(QIODevice::WriteOnly) || file.write(HistoryFile::encode(entries_)) < 0 || !file.commit())
        DebugLog::write("Couldn't write history file " + url_ + ": " + file.errorString());
}

std::optional<QString> HistoryStore::wavUrl(const HistoryEntry& entry) const
{
    if (!entry.wav || !HistoryEntry::isPlainFileName(*entry.wav))
        return std::nullopt;
    const QString path = recordingsFolder() + QLatin1Char('/') + *entry.wav;
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    return path;
}

QList<HistoryEntry> HistoryStore::importFromLog()
{
    QList<QByteArray> texts;
    for (const QString& path : {DebugLog::rotatedUrl(), DebugLog::url()})
        if (std::optional<QByteArray> text = readWhole(path))
            texts.append(*text);
    return importFromLogText(texts);
}

QList<HistoryEntry> HistoryStore::importFromLogText(const QList<QByteArray>& texts)
{
    static const QString recordingInto = QStringLiteral("Recording into ");
    static const QString savedRecording = QStringLiteral("Saved recording ");

    QList<HistoryEntry> entries;
    QString app = QString::fromLatin1(HistoryEntry::unknownApp);
    std::optional<QString> pendingWav;
    for (const QByteArray& text : texts) {
        for (const QByteArray& bytes : text.split('\n')) {
            if (bytes.isEmpty())
                continue;
            const QString line = QString::fromUtf8(bytes);
            const qsizetype space = line.indexOf(QLatin1Char(' '));
            const QString message = space < 0 ? line : line.mid(space + 1);

            if (message.startsWith(recordingInto)) {
                const QString rest = message.mid(recordingInto.size());
                const qsizetype comma = rest.indexOf(QLatin1Char(','));
                const QString identifier = comma < 0 ? QString() : rest.left(comma);
                std::optional<QString> name;
                if (!identifier.isEmpty() && applicationNames())
                    name = applicationNames()(identifier);
                app = name ? *name : identifier.isEmpty() ? QString::fromLatin1(HistoryEntry::unknownApp) : identifier;
                pendingWav.reset();
            } else if (message.startsWith(savedRecording)) {
                const QString name = message.mid(savedRecording.size());
                // Only a name inside the recordings folder may ever be opened from the history.
                if (HistoryEntry::isPlainFileName(name))
                    pendingWav = name;
                else
                    pendingWav.reset();
            } else if (message.startsWith(QLatin1Char('[')) && message.contains(QLatin1Char(']'))) {
                const std::optional<QDateTime> date = HistoryFile::parseIsoDate(line.left(20));
                if (!date)
                    continue;
                const qsizetype close = message.indexOf(QLatin1Char(']'));
                const QString tag = message.mid(1, close - 1);
                const QString spoken = message.mid(close + 1);
                qsizetype first = 0, last = spoken.size();
                auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
                while (first < last && blank(spoken.at(first)))
                    ++first;
                while (last > first && blank(spoken.at(last - 1)))
                    --last;
                const QStringList words =
                    spoken.mid(first, last - first).split(QLatin1Char(' '), Qt::SkipEmptyParts);
                const QString rendered =
                    VoiceCommands::render(words, false, VoiceCommands::StartCase::keep, false, false).text;

                bool ok = false;
                const qsizetype s = tag.indexOf(QLatin1Char('s'));
                double duration = (s < 0 ? tag : tag.left(s)).toDouble(&ok);
                if (!ok || !std::isfinite(duration))
                    duration = 0;
                const bool onRelease = tag.contains(QLatin1String("hold-to-talk"));
                entries.append({QUuid::createUuid(), *date, app,
                                QString::fromLatin1(onRelease ? HistoryEntry::onReleaseMode : HistoryEntry::liveMode),
                                QString::fromLatin1(onRelease ? HistoryEntry::holdGesture : HistoryEntry::tapGesture),
                                duration, rendered, pendingWav, false});
                pendingWav.reset();
            }
        }
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

} // namespace korvel
