// Spoken actions carried out in the middle of a dictation, and opening or browser actions.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "engine/text_inserter.h"

namespace korvel {

namespace {

QString describe(const VoiceCommands::OpenTarget& target)
{
    const QString kind = target.kind == VoiceCommands::OpenTarget::Kind::app ? "app" : "website";
    return kind + "(" + target.url.toString() + ")";
}

} // namespace

void AppDelegate::pressReturn()
{
    typing_.waitForModifierRelease();
    typing_.pressKey(VirtualKey::Return, ModifierFlag::none, std::chrono::milliseconds(2));
}

Task<void> AppDelegate::perform(Rendered rendered)
{
    typing_.waitForModifierRelease();
    bool opened = false;
    if (rendered.open) {
        if (platform_.open)
            platform_.open(*rendered.open);
        report("Opened " + describe(*rendered.open));
        opened = true;
    } else if (rendered.tab) {
        QString done = "Browser control is not available";
        if (platform_.browse)
            done = co_await platform_.browse(*rendered.tab);
        report(done);
    }
    // The focus moves on purpose here: what is typed next goes where it is then.
    state_.typingWindow.reset();
    aimTyping(0);
    try {
        co_await delay(*platform_.main, std::chrono::milliseconds(opened ? 800 : 300));
    } catch (const TaskCancelled&) {
        // An interrupted pause changes nothing; the caller ends at its own next check.
    }
}

void AppDelegate::resetSegment(const Rendered& rendered)
{
    const QStringList& committed = state_.live.committed();
    state_.segmentStart = int(committed.size());
    state_.liveWindow.freeze(state_.segmentStart, recorder_->sampleCount(), committed.mid(std::max<qsizetype>(0, committed.size() - 3)));
    state_.segmentLeadingSpace = false;
    if (rendered.pressReturn)
        state_.segmentStartCase = VoiceCommands::StartCase::capitalize;
    else if (rendered.selectOffset >= 1)
        state_.segmentStartCase = rendered.caseForSelection();
    else
        state_.segmentStartCase = VoiceCommands::StartCase::keep;
    state_.segmentAfterSelect = rendered.selectLast > 0;
    state_.segmentInline = rendered.selectOffset > 0;
    state_.applied.clear();
    state_.doneBeyond = 0;
    state_.actionSince.reset();
}

Task<void> AppDelegate::runSegmentAction(Rendered rendered)
{
    if (rendered.stop) {
        // A spoken stop ends the recording even after the focus left its window; nothing is
        // typed there then.
        if (inTypingWindow())
            syncField(rendered);
        state_.actionSince.reset();
        report("Stopped by voice command");
        if (state_.state == State::recording)
            stopRecording();
        co_return;
    }
    if (rendered.open || rendered.tab) {
        syncField(rendered);
        co_await perform(rendered);
        // An action that consumed no word would be found again on the next pass: the segment
        // ends with it instead.
        state_.segmentStart = rendered.resumeAt > 0 ? state_.segmentStart + rendered.resumeAt : int(state_.live.committed().size());
        state_.segmentLeadingSpace = false;
        state_.segmentStartCase = VoiceCommands::StartCase::keep;
        state_.segmentAfterSelect = false;
        state_.segmentInline = false;
        state_.applied.clear();
        state_.doneBeyond = 0;
        state_.actionSince.reset();
        co_return;
    }
    if (rendered.rewrite) {
        const Rendered polished = co_await polish(rendered);
        syncField(polished);
        log("Rewrote, still listening");
        resetSegment(rendered);
        co_return;
    }
    syncField(rendered);
    if (rendered.pressReturn) {
        pressReturn();
        log("Pressed Return, still listening");
    } else {
        typing_.selectBackward(rendered.selectLast, rendered.selectOffset);
        log(QString("Selected %1 chars (%2 before the end), still listening").arg(rendered.selectLast).arg(rendered.selectOffset));
    }
    resetSegment(rendered);
}

} // namespace korvel
