#pragma once

#include "engine/async/main_executor.h"
#include "engine/async/task.h"
#include "engine/compare.h"
#include "platform/audio_output.h"
#include "platform/clipboard.h"
#include "platform/file_reveal.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <vector>

namespace korvel {

// What the History pane reaches outside itself; an empty member means the system's own.
struct HistoryPaneServices {
    AudioOutput* output = nullptr;
    FileReveal* reveal = nullptr;
    Clipboard* clipboard = nullptr; // "Copy Text"
    MainExecutor* executor = nullptr;
    std::function<Task<QString>(QString, CompareEngine)> transcribe; // the second recognition
    std::vector<CompareEngine> engines; // the comparisons offered, one button each
    std::function<QDateTime()> now;                                  // for "2 hours ago"

    // Every member filled in; the engines offered by default are those that can run here (the
    // system speech analyzer has no Linux build, so no button offers it). Without a main executor
    // given (a window made outside the application's own start), one on the Qt event loop stands
    // in for it.
    HistoryPaneServices resolved() const;
};

} // namespace korvel
