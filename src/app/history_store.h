#pragma once

#include "app/history_entry.h"
#include "app/history_log.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace korvel {

// The history of dictations, newest first, kept whole in
// ~/Library/Application Support/Korvel/history.json and written after every change. Used on the
// main thread only.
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

    const QList<HistoryEntry>& entries() const { return entries_; }
    QString url() const { return url_; }
    // ~/Library/Logs/Korvel, where the recorder keeps recordings.
    static QString recordingsFolder();

    // Reads the history file. No file: the entries are rebuilt from the debug log and saved. A file
    // that cannot be read or decoded is first kept aside under a time-stamped name (and logged), then
    // the entries are rebuilt; when it cannot be kept aside the store never writes over it.
    void load();
    // Puts the entry first and saves.
    void insert(const HistoryEntry& entry);
    // Flips the first entry with this id and saves; an unknown id changes and writes nothing.
    void toggleFlag(const QUuid& id);
    // Gives the first entry with this id a new text (a recording's words, recognised later) and
    // saves; an unknown id changes and writes nothing.
    void setText(const QUuid& id, const QString& text);
    // Writes every entry atomically; failures are logged and leave the entries as they are.
    void save();

    // The recording's path when the entry has one that still exists in the recordings folder.
    std::optional<QString> wavUrl(const HistoryEntry& entry) const;

    // The entries rebuilt from the debug log and its rotated copy (older lines first), newest first.
    static QList<HistoryEntry> importFromLog();
    // The same over given log texts, oldest text first.
    static QList<HistoryEntry> importFromLogText(const QList<QByteArray>& texts);

    // How identifiers in the log become display names; empty means the desktop entries' names. An
    // identifier without a name is its own name.
    static void setApplicationNames(ApplicationNames names);

signals:
    // Any change of entries(): a load, an insert or a flag.
    void entriesChanged();

private:
    QString url_;
    QList<HistoryEntry> entries_;
    bool mayWrite_ = true; // false while an unreadable file could not be kept aside
};

} // namespace korvel
