#include "app/history_store.h"

#include "app/history_log.h"

#include "commands/voice_commands.h"
#include "engine/debug_log.h"
#include "platform/damaged_file.h"
#include "platform/desktop_entries.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

namespace korvel {

namespace {

// The desktop's own names: the identifier the controller logs is a desktop-file id, or the
// lower-cased window class of an application without one.
std::optional<QString> desktopName(const QString& identifier)
{
    for (const DesktopEntry& entry : DesktopEntries::system().applications())
        if (entry.id == identifier || (!entry.startupWmClass.isEmpty() && entry.startupWmClass.toLower() == identifier))
            return entry.name.isEmpty() ? std::nullopt : std::optional<QString>(entry.name);
    return std::nullopt;
}

HistoryStore::ApplicationNames& installedNames()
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

void HistoryStore::setApplicationNames(ApplicationNames names) { installedNames() = std::move(names); }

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

void HistoryStore::setText(const QUuid& id, const QString& text)
{
    for (HistoryEntry& entry : entries_) {
        if (entry.id == id) {
            entry.text = text;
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
    // Each identifier is looked up once per rebuild: the desktop's folders are read on every look-up.
    const ApplicationNames names = installedNames() ? installedNames() : ApplicationNames(desktopName);
    QHash<QString, std::optional<QString>> known;
    const auto cached = [&](const QString& identifier) {
        auto it = known.find(identifier);
        if (it == known.end())
            it = known.insert(identifier, names(identifier));
        return *it;
    };
    return HistoryLog::parse(texts, cached, [](const QStringList& words) {
        return VoiceCommands::render(words, false, VoiceCommands::StartCase::keep, false, false).text;
    });
}

} // namespace korvel
