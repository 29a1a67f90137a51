#include "app/history_log.h"

#include <cstddef>
#include <cstdint>

// Input: the rotated debug log, a NUL, then the current one. The rebuilt entries are saved at
// once, so they must survive the history file's strict reading, and a recording name must never
// leave the recordings folder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\0');
    const QList<QByteArray> texts =
        split < 0 ? QList<QByteArray>{bytes} : QList<QByteArray>{bytes.first(split), bytes.sliced(split + 1)};
    const auto names = [](const QString& id) -> std::optional<QString> {
        if (id.startsWith(u'o'))
            return id.toUpper();
        return std::nullopt;
    };
    const QList<HistoryEntry> entries = HistoryLog::parse(texts, names, {});
    for (const HistoryEntry& entry : entries) {
        if (entry.wav && !HistoryEntry::isPlainFileName(*entry.wav))
            __builtin_trap();
        if (!entry.date.isValid() || entry.app.isEmpty())
            __builtin_trap();
    }
    const std::optional<QList<HistoryEntry>> saved = HistoryFile::decode(HistoryFile::encode(entries));
    if (!saved || *saved != entries)
        __builtin_trap();
    // A recovered recording's application: an identifier of one line, never empty or "?".
    for (const HistoryEntry& entry : entries) {
        const std::optional<QString> app = HistoryLog::startedInto(texts, entry.date);
        if (app && (app->isEmpty() || *app == u'?' || app->contains(u'\n')))
            __builtin_trap();
    }
    return 0;
}
