#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace korvel {

// One delivered dictation or carried-out command-mode instruction, as the history keeps it.
struct HistoryEntry {
    QUuid id;
    QDateTime date; // UTC, whole seconds
    QString app;    // display name of the frontmost application, or "Unknown"
    QString mode;   // liveMode, onReleaseMode or commandMode
    QString gesture;
    double duration = 0; // seconds of recorded audio
    QString text;
    std::optional<QString> wav; // file name of the kept recording inside the recordings folder
    bool flagged = false;

    bool operator==(const HistoryEntry&) const = default;

    static constexpr const char* liveMode = "Live";
    static constexpr const char* onReleaseMode = "On release";
    static constexpr const char* commandMode = "Command";
    // A recording found unclosed after a crash; its text is pendingText until it is recognised.
    static constexpr const char* recoveredMode = "Recovered";
    static constexpr const char* pendingText = "(recovered, recognising…)";
    static constexpr const char* tapGesture = "Tap";
    static constexpr const char* holdGesture = "Hold";
    static constexpr const char* menuGesture = "Menu";
    // A recovered recording's: nothing kept tells how it was begun.
    static constexpr const char* noGesture = "";
    static constexpr const char* unknownApp = "Unknown";

    // A new entry with a fresh id, dated now (to the second).
    static HistoryEntry make(QString app, QString mode, QString gesture, double duration, QString text,
                             std::optional<QString> wav = std::nullopt);

    // True for a plain file name that stays inside its folder: not empty, no "/", not "." or "..".
    static bool isPlainFileName(const QString& name);

    QJsonObject toJson() const;
    // Strict: every key but "wav" present with its type, the id a UUID, the date exactly
    // "yyyy-MM-ddTHH:mm:ssZ". Other keys are ignored; a "wav" that is no plain file name is dropped.
    static std::optional<HistoryEntry> fromJson(const QJsonObject& object);
};

// The history file's format: one compact JSON array of entries, newest first.
namespace HistoryFile {

QByteArray encode(const QList<HistoryEntry>& entries);
// Nothing when the data is not such an array or any entry in it fails the strict reading.
std::optional<QList<HistoryEntry>> decode(const QByteArray& data);
// Every entry that passes the strict reading, in order; the values of the others go to
// `unreadable` as they stand in the file. Nothing when the data is no JSON array at all.
std::optional<QList<HistoryEntry>> decodeReadable(const QByteArray& data, QJsonArray& unreadable);

// "2025-01-31T09:05:07Z".
QString isoDate(const QDateTime& date);
// Only that exact form; nothing otherwise.
std::optional<QDateTime> parseIsoDate(const QString& text);

} // namespace HistoryFile

} // namespace korvel
