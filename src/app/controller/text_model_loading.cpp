// The text model's load on first need and its release after long idleness.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "platform/clock.h"

namespace korvel {

Task<void> AppDelegate::prepareRewriter()
{
    state_.rewriterUsedAt = now();
    // An idle release in progress finishes first, so this load is not undone by it.
    if (unloading_) {
        std::optional<JoinHandle<void>> pending = unloading_;
        ControllerSupport::Awaiting wait(state_.awaiting);
        co_await *pending;
    }
    if (platform_.model->llmState().kind == ModelState::Kind::ready)
        co_return;
    platform_.model->setLlmState(ModelState::loading());
    const Clock::TimePoint started = now();
    std::optional<QString> failure;
    try {
        ControllerSupport::Awaiting wait(state_.awaiting);
        std::function<void(double)> ignore = [](double) {};
        co_await rewriter_->load(ignore);
        co_await rewriter_->warmUp();
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        platform_.model->setLlmState(ModelState::failed(*failure));
        report("Text model failed to load: " + *failure);
        co_return;
    }
    platform_.model->setLlmState(ModelState::ready());
    report(QString("Text model %1 ready in %2s").arg(rewriter_->modelName(), QString::number(secondsSince(started), 'f', 1)));
    scheduleIdleCheck();
}

void AppDelegate::scheduleIdleCheck()
{
    if (state_.rewriterIdleTimer)
        platform_.main->cancel(*state_.rewriterIdleTimer);
    std::weak_ptr<bool> alive = alive_;
    state_.rewriterIdleTimer = platform_.main->postAfter(idleCheck, [this, alive] {
        if (auto flag = alive.lock(); !flag || !*flag)
            return;
        state_.rewriterIdleTimer.reset();
        scheduleIdleCheck(); // the check repeats until a release stops it
        rewriterIdleTick();
    });
}

void AppDelegate::rewriterIdleTick() { spawnMain(idleRelease()); }

Task<void> AppDelegate::idleRelease()
{
    if (platform_.model->llmState().kind != ModelState::Kind::ready || state_.state != State::idle ||
        secondsSince(state_.rewriterUsedAt) <= idleReleaseSeconds)
        co_return;
    // Marked as not loaded before the unload runs: a request meanwhile loads the model again
    // after the unload instead of trusting a model that is about to go.
    platform_.model->setLlmState(ModelState::loading());
    if (state_.rewriterIdleTimer) {
        platform_.main->cancel(*state_.rewriterIdleTimer);
        state_.rewriterIdleTimer.reset();
    }
    unloading_ = spawn(rewriter_->unload(), *platform_.main);
    std::optional<JoinHandle<void>> pending = unloading_;
    try {
        ControllerSupport::Awaiting wait(state_.awaiting);
        co_await *pending;
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
    }
    unloading_.reset();
    report("Text model unloaded after 15 minutes unused");
}

} // namespace korvel
