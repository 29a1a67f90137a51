// Recordings a crash left unclosed: made history entries at launch, recognised once the speech
// model is loaded.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "app/history_store.h"
#include "app/recovered_dictations.h"
#include "engine/settings.h"
#include "platform/audio_converter.h"

#include <QFile>
#include <QFileInfo>

namespace korvel {

using ControllerSupport::setting;

void AppDelegate::recoverRecordings()
{
    HistoryStore* store = platform_.model->historyStore();
    if (!store)
        return;
    for (const HistoryEntry& entry : RecoveredDictations::find(store->entries(), minimumSamples))
        store->insert(entry);
}

Task<void> AppDelegate::recognisePending()
{
    HistoryStore* store = platform_.model->historyStore();
    if (!store)
        co_return;
    struct Pending {
        QUuid id;
        QString path;
        double duration = 0;
    };
    std::vector<Pending> pending;
    for (const HistoryEntry& entry : store->entries())
        if (entry.text == QString::fromUtf8(HistoryEntry::pendingText))
            if (const std::optional<QString> path = store->wavUrl(entry))
                pending.push_back({entry.id, *path, entry.duration});
    for (const Pending& recording : pending) {
        const QString name = QFileInfo(recording.path).fileName();
        // Too long for the recognizer to read: that stays so, and the entry says it at once.
        std::optional<QString> text = RecoveredDictations::tooLong(recording.duration);
        if (text) {
            log(QString::asprintf("Couldn't recognise the recovered recording %s: it is longer than %d hours",
                                  qPrintable(name), int(AudioConverter::maximumFileSeconds / 3600)));
        } else {
            std::optional<QString> failure;
            try {
                ControllerSupport::Awaiting wait(state_.awaiting);
                text = co_await RecoveredDictations::recognise(recording.path, *transcriber_, speechGate_.get(),
                                                                 platform_.lookups, state_.renderSettings);
            } catch (const TaskCancelled&) {
                throw;
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
            if (failure) {
                log("Couldn't recognise the recovered recording " + name + ": " + *failure);
                continue; // the next launch tries again
            }
            log("Recognised the recovered recording " + name + ": " + *text);
        }
        store->setText(recording.id, *text);
        // Done with, it goes as a stop removes a recording that is not to be saved.
        if (!setting(Settings::saveRecordingsKey)) {
            QFile::remove(recording.path);
            store->setRecording(recording.id, std::nullopt);
            log("Removed the recovered recording " + name + ": recordings are not saved");
        }
    }
}

} // namespace korvel
