// Recordings a crash left unclosed: made history entries at launch, recognised once the speech
// model is loaded.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "app/history_store.h"
#include "app/recovered_dictations.h"

#include <QFileInfo>

namespace korvel {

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
    std::vector<std::pair<QUuid, QString>> pending;
    for (const HistoryEntry& entry : store->entries())
        if (entry.text == QString::fromUtf8(HistoryEntry::pendingText))
            if (const std::optional<QString> path = store->wavUrl(entry))
                pending.emplace_back(entry.id, *path);
    for (const auto& [id, path] : pending) {
        const QString name = QFileInfo(path).fileName();
        std::optional<QString> text;
        std::optional<QString> failure;
        try {
            ControllerSupport::Awaiting wait(state_.awaiting);
            text = co_await RecoveredDictations::recognise(path, *transcriber_, speechGate_.get(),
                                                             platform_.lookups, state_.renderSettings);
        } catch (const TaskCancelled&) {
            throw;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (failure) {
            log("Couldn't recognise the recovered recording " + name + ": " + *failure);
            continue;
        }
        store->setText(id, *text);
        log("Recognised the recovered recording " + name + ": " + *text);
    }
}

} // namespace korvel
