/*
 * Keeps one process-wide main executor behind an atomic pointer: setShared installs or clears it,
 * hasShared tests for it, and shared throws logic_error while none is installed.
 */
#include "engine/async/main_executor.h"

#include <atomic>
#include <stdexcept>

namespace korvel {

namespace {
std::atomic<MainExecutor*> sharedExecutor{nullptr};
}

MainExecutor& MainExecutor::shared()
{
    MainExecutor* executor = sharedExecutor.load();
    if (!executor)
        throw std::logic_error("no main executor is installed");
    return *executor;
}

void MainExecutor::setShared(MainExecutor* executor) { sharedExecutor.store(executor); }

bool MainExecutor::hasShared() { return sharedExecutor.load() != nullptr; }

} // namespace korvel
