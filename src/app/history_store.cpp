#include "app/history_store.h"

#include "app/desktop_names.h"
#include "app/history_log.h"

#include "commands/voice_commands.h"
#include "engine/debug_log.h"
#include "engine/recording_recovery.h"
#include "platform/atomic_file.h"
#include "platform/damaged_file.h"
#include "platform/paths.h"
#include "platform/private_paths.h"
#include "platform/regular_file.h"
#include "platform/store_writer.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>

namespace korvel {

namespace {

// A log is read as the log writes it: never through a link, never blocking on a named pipe.
std::optional<QByteArray> readLog(const QString& path)
{
    RegularFile::Contents file = RegularFile::read(path, false);
    if (file.outcome != RegularFile::Contents::Outcome::read)
        return std::nullopt;
    return std::move(file.data);
}

} // namespace

QString HistoryStore::defaultUrl() { return Paths::supportFolder() + QStringLiteral("/history.json"); }

HistoryStore::HistoryStore(QObject* parent) : HistoryStore(defaultUrl(), parent) {}

HistoryStore::HistoryStore(const QString& url, QObject* parent)
    : QObject(parent), url_(url), retryInterval_(StoreWriter::defaultRetryInterval)
{
    PrivatePaths::makeFolder(QFileInfo(url_).absolutePath());
}

HistoryStore::~HistoryStore()
{
    finishRebuild(false);
    // The writer's last attempt waits here, while the store can still take its announcement.
    writer_.reset();
}

QString HistoryStore::recordingsFolder()
{
    static const QString folder = Paths::recordingsFolder();
    return folder;
}

void HistoryStore::setRetryInterval(std::chrono::milliseconds interval) { retryInterval_ = interval; }

void HistoryStore::load()
{
    finishRebuild(false);
    mayWrite_ = true;
    setNotice({});
    using Outcome = RegularFile::Contents::Outcome;
    const RegularFile::Contents file = RegularFile::read(url_);
    if (file.outcome == Outcome::missing) {
        startRebuild();
        return;
    }
    if (file.outcome == Outcome::notRegular) {
        // Opening a named pipe would hold the launch. What stands there is the user's: the writer
        // refuses to replace it, and says so, until it is gone.
        DebugLog::write("History file " + url_ + " is " + file.reason +
                        ", not a regular file; left it alone and rebuilt the history from the debug log");
        setSaveProblem(url_ + " is " + file.reason + ", not a regular file");
        startRebuild();
        return;
    }
    if (file.outcome == Outcome::read) {
        QJsonArray unreadable;
        std::optional<QList<HistoryEntry>> decoded = HistoryFile::decodeReadable(file.data, unreadable);
        // One damaged entry must not hide the others; a file of which nothing reads is damaged whole.
        if (decoded && (unreadable.isEmpty() || !decoded->isEmpty())) {
            entries_ = std::move(*decoded);
            emit entriesChanged();
            if (!unreadable.isEmpty())
                keepUnreadableAside(unreadable);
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
    startRebuild();
}

void HistoryStore::keepUnreadableAside(const QJsonArray& unreadable)
{
    const qsizetype count = unreadable.size();
    const QString entries =
        count == 1 ? QStringLiteral("1 history entry") : QString::number(count) + " history entries";
    const std::optional<QString> aside = DamagedFile::asideName(url_);
    const std::optional<QString> failure =
        aside ? AtomicFile::write(*aside, QJsonDocument(unreadable).toJson(QJsonDocument::Compact))
              : std::optional<QString>(QStringLiteral("no name beside it is free"));
    if (!failure) {
        DebugLog::write("History file " + url_ + ": " + entries + " could not be read; kept " +
                        (count == 1 ? "it" : "them") + " in " + *aside + " and loaded the other " +
                        QString::number(entries_.size()));
        setNotice(entries + " could not be read; " + (count == 1 ? "it is" : "they are") + " kept in " + *aside +
                  ".");
        // The history file keeps only what reads, so the next launch sets nothing aside again.
        save();
        return;
    }
    mayWrite_ = false;
    DebugLog::write("History file " + url_ + ": " + entries + " could not be read and could not be set aside (" +
                    *failure + "); left the file in place and will not write the history until Korvel starts again");
    setNotice(entries + " could not be read and could not be set aside (" + *failure +
              "); the history file is left as it is and new dictations are not saved.");
}

void HistoryStore::setNotice(const QString& notice)
{
    if (notice == notice_)
        return;
    notice_ = notice;
    emit noticeChanged();
}

void HistoryStore::startRebuild()
{
    // Rendering a long log takes seconds: it runs on a thread of its own, from the event loop, with
    // a copy of the look-ups of its own.
    if (!entries_.isEmpty()) {
        entries_.clear();
        emit entriesChanged();
    }
    rebuildQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!rebuildQueued_)
                return;
            rebuildQueued_ = false;
            rebuild_ = std::thread([this, lookups = lookups_] {
                rebuilt_ = importFromLog({}, lookups);
                QMetaObject::invokeMethod(this, [this] { finishRebuild(); }, Qt::QueuedConnection);
            });
        },
        Qt::QueuedConnection);
}

void HistoryStore::finishRebuild(bool announce)
{
    if (rebuildQueued_) {
        // Nobody ran the event loop: the rebuild runs here.
        rebuildQueued_ = false;
        rebuilt_ = importFromLog({}, lookups_);
    } else if (rebuild_.joinable()) {
        rebuild_.join();
    } else {
        return;
    }
    // rebuilding() is false from here, so the save below goes through.
    // Entries that arrived during the rebuild are newer than anything in the log.
    entries_.append(std::exchange(rebuilt_, {}));
    if (announce)
        emit entriesChanged();
    save();
}

void HistoryStore::insert(const HistoryEntry& entry)
{
    if (entry.wav)
        unsubmitted_.append(*entry.wav);
    entries_.prepend(entry);
    emit entriesChanged();
    save();
}

void HistoryStore::toggleFlag(const QUuid& id)
{
    for (qsizetype i = 0; i < entries_.size(); ++i) {
        if (entries_.at(i).id == id) {
            entries_[i].flagged = !entries_.at(i).flagged;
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

void HistoryStore::setRecording(const QUuid& id, const std::optional<QString>& wav)
{
    for (HistoryEntry& entry : entries_) {
        if (entry.id == id) {
            entry.wav = wav;
            emit entriesChanged();
            save();
            return;
        }
    }
}

void HistoryStore::save()
{
    // Until the rebuild is in, a file holding only the newest entries would stop the next launch
    // from rebuilding the rest: the end of the rebuild saves.
    if (!mayWrite_ || rebuilding())
        return;
    if (!writer_) {
        writer_ = std::make_unique<StoreWriter>(url_, retryInterval_);
        writer_->setProblemListener([this, url = url_](const std::optional<QString>& problem) {
            if (problem)
                DebugLog::write("Couldn't write history file " + url + ": " + *problem +
                                "; the history is kept in memory and written as soon as that works");
            else
                DebugLog::write("History file " + url + " written again");
            QMetaObject::invokeMethod(this, [this, problem] { setSaveProblem(problem); }, Qt::QueuedConnection);
        });
        writer_->setWrittenListener([this](std::uint64_t covers) { written(covers); });
    }
    // The list is shared with the writer, not copied: the next change here copies it, once.
    const std::uint64_t number = writer_->submit([entries = entries_] { return HistoryFile::encode(entries); });
    if (!unsubmitted_.isEmpty()) {
        std::lock_guard lock(awaitingLock_);
        for (const QString& name : std::exchange(unsubmitted_, {}))
            awaiting_.emplace_back(number, name);
    }
}

void HistoryStore::written(std::uint64_t covers)
{
    std::lock_guard lock(awaitingLock_);
    std::erase_if(awaiting_, [&](const std::pair<std::uint64_t, QString>& recording) {
        if (recording.first > covers)
            return false;
        RecordingRecovery::markClosed(recordingsFolder() + '/' + recording.second);
        return true;
    });
}

std::optional<QString> HistoryStore::flush()
{
    finishRebuild();
    if (writer_)
        setSaveProblem(writer_->flush());
    return saveProblem_;
}

void HistoryStore::setSaveProblem(const std::optional<QString>& problem)
{
    if (problem == saveProblem_)
        return;
    saveProblem_ = problem;
    emit saveProblemChanged();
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

QList<HistoryEntry> HistoryStore::importFromLog(const ApplicationNames& names, const VoiceCommands::Lookups& lookups)
{
    QList<QByteArray> texts;
    for (const QString& path : {DebugLog::rotatedUrl(), DebugLog::url()})
        if (std::optional<QByteArray> text = readLog(path))
            texts.append(*text);
    return importFromLogText(texts, names, lookups);
}

QList<HistoryEntry> HistoryStore::importFromLogText(const QList<QByteArray>& texts, const ApplicationNames& names,
                                                    const VoiceCommands::Lookups& lookups)
{
    // Each identifier is looked up once per rebuild.
    DesktopNames desktop;
    QHash<QString, std::optional<QString>> known;
    const auto cached = [&](const QString& identifier) {
        auto it = known.find(identifier);
        if (it == known.end())
            it = known.insert(identifier, names ? names(identifier) : desktop(identifier));
        return *it;
    };
    return HistoryLog::parse(texts, cached, [&lookups](const QStringList& words) {
        return VoiceCommands::render(lookups, VoiceCommands::RenderSettings{}, words, false,
                                     VoiceCommands::StartCase::keep, false, false)
            .text;
    });
}

} // namespace korvel
