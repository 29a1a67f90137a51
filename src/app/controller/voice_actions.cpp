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
    TextInserter::waitForModifierRelease();
    TextInserter::pressKey(VirtualKey::Return, ModifierFlag::none, std::chrono::milliseconds(2));
}

Task<void> AppDelegate::perform(Rendered rendered)
{
    TextInserter::waitForModifierRelease();
    bool opened = false;
    if (rendered.open) {
        if (p_.open)
            p_.open(*rendered.open);
        report("Opened " + describe(*rendered.open));
        opened = true;
    } else if (rendered.tab) {
        const QString done = p_.browse ? p_.browse(*rendered.tab) : QString("Browser control is not available");
        report(done);
    }
    // The focus moves on purpose here: what is typed next goes where it is then.
    s_.typingWindow.reset();
    try {
        co_await delay(*p_.main, std::chrono::milliseconds(opened ? 800 : 300));
    } catch (const TaskCancelled&) {
        // An interrupted pause changes nothing; the caller ends at its own next check.
    }
}

void AppDelegate::resetSegment(const Rendered& rendered)
{
    const QStringList& committed = s_.live.committed();
    s_.segmentStart = int(committed.size());
    s_.liveWindow.freeze(s_.segmentStart, recorder_->sampleCount(), committed.mid(std::max<qsizetype>(0, committed.size() - 3)));
    s_.segmentLeadingSpace = false;
    if (rendered.pressReturn)
        s_.segmentStartCase = VoiceCommands::StartCase::capitalize;
    else if (rendered.selectOffset >= 1)
        s_.segmentStartCase = rendered.caseForSelection();
    else
        s_.segmentStartCase = VoiceCommands::StartCase::keep;
    s_.segmentAfterSelect = rendered.selectLast > 0;
    s_.segmentInline = rendered.selectOffset > 0;
    s_.applied.clear();
    s_.doneBeyond = 0;
    s_.actionSince.reset();
}

Task<void> AppDelegate::runSegmentAction(Rendered rendered)
{
    if (rendered.stop) {
        // A spoken stop ends the recording even after the focus left its window; nothing is
        // typed there then.
        if (inTypingWindow())
            syncField(rendered);
        s_.actionSince.reset();
        report("Stopped by voice command");
        if (s_.state == State::recording)
            stopRecording();
        co_return;
    }
    if (rendered.open || rendered.tab) {
        syncField(rendered);
        co_await perform(rendered);
        // An action that consumed no word would be found again on the next pass: the segment
        // ends with it instead.
        s_.segmentStart = rendered.resumeAt > 0 ? s_.segmentStart + rendered.resumeAt : int(s_.live.committed().size());
        s_.segmentLeadingSpace = false;
        s_.segmentStartCase = VoiceCommands::StartCase::keep;
        s_.segmentAfterSelect = false;
        s_.segmentInline = false;
        s_.applied.clear();
        s_.doneBeyond = 0;
        s_.actionSince.reset();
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
        TextInserter::selectBackward(rendered.selectLast, rendered.selectOffset);
        log(QString("Selected %1 chars (%2 before the end), still listening").arg(rendered.selectLast).arg(rendered.selectOffset));
    }
    resetSegment(rendered);
}

} // namespace korvel
