// One live pass of the controller's own work for a 200-word dictation, recognition excluded:
// the transcript's agreement, the segment's rendering, the field brought in line (against the
// simulated field) and the pill's update.
#include "app/controller/app_delegate.h"
#include "app/sim/sim_status_item.h"
#include "app/sim/sim_word_pill.h"
#include "engine/async/manual_main_executor.h"
#include "engine/text_inserter.h"
#include "platform/sim/sim_clipboard.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_microphone.h"
#include "platform/sim/sim_modifier_state.h"
#include "platform/sim/sim_text_field.h"
#include "platform/speech_recognizer.h"
#include "platform/text_generator.h"

#include <benchmark/benchmark.h>

namespace korvel {

// The bench reaches the controller's state the way a pass does.
struct ControllerAccess {
    static DelegateState& state(AppDelegate& delegate) { return delegate.state_; }
};

} // namespace korvel

namespace {

using namespace korvel;

QStringList dictation()
{
    const QStringList sentence = QStringLiteral(
        "So I talked to Sarah this morning about the quarterly budget and she thinks we should move the "
        "launch to March. The design team still needs two more weeks for the review, and marketing wants "
        "the new landing page live before the conference in Berlin.").split(' ');
    QStringList words;
    while (words.size() < 200)
        words.append(sentence.mid(0, 200 - words.size()));
    return words;
}

void livePass(benchmark::State& state)
{
    ManualMainExecutor main;
    SimClock clock;
    SimTextField field;
    SimModifierState modifiers(clock);
    SimClipboard clipboard;
    SimStatusItem statusItem;
    SimWordPill pill;

    ControllerPlatform platform;
    platform.main = &main;
    platform.clock = &clock;
    platform.microphone = std::make_shared<SimMicrophone>();
    platform.recognizer = SpeechRecognizer::makeDefault();
    platform.generator = TextGenerator::makeDefault();
    platform.clipboard = &clipboard;
    platform.statusItem = &statusItem;
    platform.pill = &pill;
    platform.typing = {&field, &modifiers, &field, &clock};
    {
        AppDelegate delegate(platform);
        DelegateState& s = ControllerAccess::state(delegate);
        const QStringList words = dictation();
        const QString before = words.mid(0, 199).join(' ');
        const QString after = words.join(' ');

        // The state after passes that agreed on the first 199 words (typed into the field) and
        // heard the 200th once.
        LiveTranscript settled(false);
        settled.update(before);
        settled.update(after);
        s.live = settled;
        s.canType = true;
        delegate.syncField(delegate.liveRendered());
        const QString typed = s.applied;
        const QString fieldText = field.text();

        for (auto _ : state) {
            state.PauseTiming();
            s.live = settled;
            s.applied = typed;
            field.setText(fieldText);
            field.clearEvents();
            pill.clear();
            state.ResumeTiming();

            s.live.update(after); // agrees: the 200th word settles and is typed
            const AppDelegate::Rendered rendered = delegate.liveRendered();
            delegate.syncField(rendered);
            pill.update(rendered.display, s.live.pending());
            benchmark::DoNotOptimize(rendered.text.size());
        }
        state.counters["words"] = double(s.live.committed().size());
    }
}

} // namespace

BENCHMARK(livePass)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
