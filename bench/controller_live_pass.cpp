// One live pass of the controller's own work after 1 and after 60 minutes of dictation (150
// words a minute), recognition excluded: the segment's rendering, the field brought in line
// (against the simulated field) and the pill's composition, one newly committed word per pass. The
// transcript's agreement, which reads the whole hypothesis the recogniser gives, is timed
// apart. The pass should cost the same after 60 minutes as after 1.
#include "app/controller/app_delegate.h"
#include "app/pill/pill_composer.h"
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

#include <chrono>
#include <cstdio>
#include <map>

namespace korvel {

// The bench reaches the controller's state the way a pass does.
struct ControllerAccess {
    static DelegateState& state(AppDelegate& delegate) { return delegate.state_; }
};

} // namespace korvel

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr qsizetype wordsPerMinute = 150;
constexpr int passes = 100;

QStringList dictation(qsizetype count)
{
    const QStringList sentence = QStringLiteral(
        "So I talked to Sarah this morning about the quarterly budget and she thinks we should move the "
        "launch to March. The design team still needs two more weeks for the review, and marketing wants "
        "the new landing page live before the conference in Berlin.").split(' ');
    QStringList words;
    while (words.size() < count)
        words.append(sentence.mid(0, count - words.size()));
    return words;
}

struct Figures {
    double pass = 0;
    double agreement = 0;
};
std::map<int, Figures> figures;

void livePass(benchmark::State& state)
{
    const int minutes = int(state.range(0));
    const qsizetype start = minutes * wordsPerMinute;
    const QStringList words = dictation(start + passes + 2);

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
        s.canType = true;
        // Each hypothesis is one word longer than the one before, so each pass commits a word.
        QStringList hypothesis;
        qsizetype heard = 0;
        auto hearOneMore = [&] { hypothesis.append(words[heard++]); };
        auto onePass = [&] {
            const AppDelegate::Rendered rendered = delegate.liveRendered();
            delegate.syncLiveField(rendered);
            // What the pill does with the tokens, short of painting them.
            benchmark::DoNotOptimize(PillComposer::words(rendered.display, s.live.pending(), false));
        };
        while (heard < start) { // the passes before
            hearOneMore();
            s.live.update(hypothesis);
            onePass();
        }
        double passTotal = 0, agreementTotal = 0;
        for (auto _ : state) {
            hearOneMore();
            const auto began = Clock::now();
            s.live.update(hypothesis);
            const auto agreed = Clock::now();
            onePass();
            const auto done = Clock::now();
            agreementTotal += std::chrono::duration<double>(agreed - began).count();
            const double seconds = std::chrono::duration<double>(done - agreed).count();
            passTotal += seconds;
            state.SetIterationTime(seconds);
        }
        figures[minutes] = {passTotal / double(state.iterations()), agreementTotal / double(state.iterations())};
        state.counters["words"] = double(s.live.committed().size());
        state.counters["agreement_us"] = figures[minutes].agreement * 1e6;
        if (field.text() != s.applied)
            state.SkipWithError("the field does not hold the typed text");
    }
}

} // namespace

BENCHMARK(livePass)->Arg(1)->Arg(60)->Iterations(passes)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (figures.count(1) && figures.count(60)) {
        const Figures one = figures[1], sixty = figures[60];
        // A tenth over the 1-minute figure still counts as the same, given the noise of a shared machine.
        std::printf("controller live pass (render, field, pill): %.1f us after 1 minute, %.1f us after 60 minutes "
                    "(target: no slower than after 1 minute, within a tenth for noise: %s)\n",
                    one.pass * 1e6, sixty.pass * 1e6, sixty.pass <= one.pass * 1.1 ? "met" : "missed");
        std::printf("transcript agreement over the whole hypothesis (not in the target): %.1f us after 1 minute, "
                    "%.1f us after 60 minutes\n",
                    one.agreement * 1e6, sixty.agreement * 1e6);
    }
    return 0;
}
