#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace korvel {

// Recordings that a process left unclosed or unaccounted for (it was killed, the machine lost
// power): found in the recordings folder at launch and made whole again. From the moment the
// recorder makes a file, a marker beside it (".<name>.open", holding the writer's process id) says
// that no history entry on the disk names it yet: it goes once one does (HistoryStore), or when
// the recording is deleted or kept without an entry (Recorder::deleteFile, settleFile).
class RecordingRecovery {
public:
    struct Recovered {
        QString name;             // the file's name inside the recordings folder
        std::int64_t samples = 0; // 16 kHz mono samples the repaired file holds
        QDateTime lastWritten;    // UTC, whole seconds: the last write before the repair, about when it ended
        std::optional<QDateTime> started; // when the recording began, as its name tells
    };

    static QString markerPath(const QString& wavPath);
    // Makes the marker new; whatever was at its name (a link: logged) is replaced, never followed.
    static void markOpen(const QString& wavPath);
    static void markClosed(const QString& wavPath);

    // Every WAV file of the folder left unclosed (a marker whose process is gone, or a header
    // whose chunks do not account for the file) has its header repaired. Those that `known` names
    // (the history has them already) are only repaired; one with fewer than `minimumSamples`
    // samples is deleted, as a stop would have done. Returns the others, oldest first; logs what
    // it did. The others keep (or get) a marker, which their history entries take over. A link, or
    // a file with another name elsewhere, is never opened: changing it would change a file outside
    // the folder.
    static std::vector<Recovered> recover(const QString& folder, const QSet<QString>& known,
                                          std::int64_t minimumSamples);

    // Rewrites the RIFF and data sizes of a 16-bit mono PCM WAV file to what the file holds after
    // its header (a trailing half sample is cut off). Returns the samples it holds, or nothing
    // when the file is no such WAV file, is a link or has another name, or cannot be written.
    static std::optional<std::int64_t> repairHeader(const QString& path);
    // Whether the header's chunks account for the file exactly: the data chunk and any chunks
    // after it (a LIST of tags) end where the file does. Nothing when it is no such WAV file.
    static std::optional<bool> headerAgrees(const QString& path);

    // When a recording of this name began: the time the recorder writes into its names
    // ("2026-03-01T14-03-07Z.wav", "2026-03-01T14-03-07Z_002.wav"); nothing for another name.
    static std::optional<QDateTime> startOf(const QString& name);
};

} // namespace korvel
