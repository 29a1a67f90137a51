#pragma once

#include "app/history_entry.h"
#include "app/history_log.h"
#include "commands/voice_command_lookups.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvel {

class StoreWriter;

// The history of dictations, newest first, kept whole in
// ~/Library/Application Support/Korvel/history.json (owner-only) and written after every change.
// Used on the main thread only; the writing happens on a writer thread of its own, which is handed
// the entries as they stand (a shared copy, so handing over costs nothing), writes only the newest
// when changes come faster than writes, and tries a failed write again until it succeeds. Quitting
// (destroying the store) waits for the newest entries to be written.
class HistoryStore : public QObject {
    Q_OBJECT
public:
    // Turns an application identifier from the debug log into its display name, or nothing when no
    // installed application has it.
    using ApplicationNames = HistoryLog::ApplicationNames;

    // The store of the history file in the support folder (created when missing). Holds no entries
    // until load().
    explicit HistoryStore(QObject* parent = nullptr);
    // A store of another file (tests, the developer snapshot).
    explicit HistoryStore(const QString& url, QObject* parent = nullptr);
    // Finishes a rebuild that is under way and waits for the newest entries to be tried.
    ~HistoryStore() override;

    const QList<HistoryEntry>& entries() const { return entries_; }
    QString url() const { return url_; }
    // ~/Library/Logs/Korvel, where the recorder keeps recordings.
    static QString recordingsFolder();

    // Reads the history file. No file: the entries are rebuilt from the debug log on a thread of
    // their own and saved; entries inserted meanwhile stay first. Entries that cannot be read
    // beside others that can are written to a time-stamped file beside it (and logged, and told in
    // notice()), the rest load and the file is saved without them. A file of which nothing can be
    // read or decoded is first kept aside under a time-stamped name (and logged), then the entries
    // are rebuilt. When what cannot be read cannot be kept aside, the store never writes over it.
    // Something other than a regular file there (a named pipe) is never opened nor replaced: the
    // history is rebuilt and saveProblem() says why it cannot be saved.
    void load();
    // Puts the entry first and saves. An entry that names a recording takes over the recording's
    // marker (see RecordingRecovery): it goes once the entry is on the disk, so a recording is
    // never left without an entry that names it, and the next launch adopts one whose entry never
    // got there.
    void insert(const HistoryEntry& entry);
    // Flips the first entry with this id and saves; an unknown id changes and writes nothing.
    void toggleFlag(const QUuid& id);
    // Gives the first entry with this id a new text (a recording's words, recognised later) and
    // saves; an unknown id changes and writes nothing.
    void setText(const QUuid& id, const QString& text);
    // Gives the first entry with this id another recording (none: its file was removed) and saves;
    // an unknown id changes and writes nothing.
    void setRecording(const QUuid& id, const std::optional<QString>& wav);
    // Hands every entry to the writer, which replaces the file atomically. A failure is logged with
    // its reason, shows in saveProblem() and is tried again until a write succeeds.
    void save();
    // Finishes a rebuild under way (its entries arrive now) and waits until the newest entries
    // have been tried; answers saveProblem() then.
    std::optional<QString> flush();
    // True from a load() that rebuilds until its entries have arrived.
    bool rebuilding() const { return rebuildQueued_ || rebuild_.joinable(); }

    // What the last load() set aside or left alone, for the user to see; empty when nothing.
    QString notice() const { return notice_; }
    // The history file in the support folder.
    static QString defaultUrl();

    // Why the entries could not be written ("No space left on device"), while that lasts.
    std::optional<QString> saveProblem() const { return saveProblem_; }
    // How long a failed write waits before it is tried again (tests shorten it). Before load().
    void setRetryInterval(std::chrono::milliseconds interval);
    // What a rebuild renders the logged words with (none found, the system word list, until
    // set). Before load(): the rebuild's thread works on its own copy.
    void setLookups(VoiceCommands::Lookups lookups) { lookups_ = std::move(lookups); }

    // The recording's path when the entry has one that still exists in the recordings folder.
    std::optional<QString> wavUrl(const HistoryEntry& entry) const;

    // The entries rebuilt from the debug log and its rotated copy (older lines first), newest first.
    // `names` turns identifiers in the log into display names; empty means the desktop entries'
    // names. An identifier without a name is its own name. The logged words are rendered with
    // `lookups` and the writing switches' defaults.
    static QList<HistoryEntry> importFromLog(const ApplicationNames& names = {},
                                             const VoiceCommands::Lookups& lookups = {});
    // The same over given log texts, oldest text first.
    static QList<HistoryEntry> importFromLogText(const QList<QByteArray>& texts, const ApplicationNames& names = {},
                                                 const VoiceCommands::Lookups& lookups = {});

signals:
    // Any change of entries(): a load, an insert, a flag or the end of a rebuild.
    void entriesChanged();
    // saveProblem() changed.
    void saveProblemChanged();
    // notice() changed.
    void noticeChanged();

private:
    void startRebuild();
    void finishRebuild(bool announce = true);
    void setSaveProblem(const std::optional<QString>& problem);
    // Writer thread: the file holds the contents up to `covers`; the markers of recordings whose
    // entries those hold go.
    void written(std::uint64_t covers);
    void keepUnreadableAside(const QJsonArray& unreadable);
    void setNotice(const QString& notice);

    QString url_;
    QList<HistoryEntry> entries_;
    bool mayWrite_ = true; // false while an unreadable file could not be kept aside
    std::optional<QString> saveProblem_;
    QString notice_;
    std::chrono::milliseconds retryInterval_;
    std::unique_ptr<StoreWriter> writer_;
    VoiceCommands::Lookups lookups_;
    bool rebuildQueued_ = false; // the rebuild starts once the launch has set up the renderer
    std::thread rebuild_;
    QList<HistoryEntry> rebuilt_; // written by the rebuild's thread, read once it has been joined
    QStringList unsubmitted_; // recordings of inserted entries that no content handed over holds yet
    std::mutex awaitingLock_;
    // Recordings whose markers go once the content of that number (or a later one) is written.
    std::vector<std::pair<std::uint64_t, QString>> awaiting_;
};

} // namespace korvel
