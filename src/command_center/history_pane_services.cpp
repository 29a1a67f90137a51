/*
 * Fills in the History pane's services: each member left empty is replaced with a system default,
 * so the pane can be built with no services given at all.
 */
#include "command_center/history_pane_services.h"

#include "engine/async/qt_main_executor.h"

#include <QCoreApplication>
#include <QPointer>

namespace korvel {

namespace {

// Made on first use and parented to the application object. If it is destroyed, the QPointer turns
// null and the next call creates a new one.
MainExecutor& standInExecutor()
{
    // Lives as long as the application object, which deletes it with its children.
    static QPointer<QtMainExecutor> standIn;
    if (!standIn) {
        standIn = new QtMainExecutor;
        standIn->setParent(QCoreApplication::instance());
    }
    return *standIn;
}

} // namespace

HistoryPaneServices HistoryPaneServices::resolved() const
{
    // Works on a copy, so the caller's services keep their empty members.
    HistoryPaneServices services = *this;
    if (!services.output)
        services.output = &AudioOutput::system();
    if (!services.reveal)
        services.reveal = &FileReveal::system();
    if (!services.clipboard)
        services.clipboard = &Clipboard::system();
    if (!services.executor)
        services.executor = &standInExecutor();
    if (!services.transcribe)
        services.transcribe = [](QString path, CompareEngine engine) {
            return Compare::transcribe(std::move(path), engine);
        };
    // An empty list means the default list, so a caller cannot end up offering no comparison at
    // all.
    if (services.engines.empty())
        services.engines = {CompareEngine::parakeetV3};
    if (!services.now)
        services.now = [] { return QDateTime::currentDateTimeUtc(); };
    return services;
}

} // namespace korvel
