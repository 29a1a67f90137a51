#include "app/history_entry.h"

#include <cstddef>
#include <cstdint>

// Input: the bytes of a history file. Whatever reads must write back to the same entries, or the
// next launch would find the saved file unreadable.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QList<HistoryEntry>> entries = HistoryFile::decode(bytes);
    if (!entries)
        return 0;
    const std::optional<QList<HistoryEntry>> again = HistoryFile::decode(HistoryFile::encode(*entries));
    if (!again || *again != *entries)
        __builtin_trap();
    for (const HistoryEntry& entry : *entries)
        if (entry.wav && !HistoryEntry::isPlainFileName(*entry.wav))
            __builtin_trap();
    return 0;
}
