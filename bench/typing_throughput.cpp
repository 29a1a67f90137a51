// Typing into real fields on a private X server, end to end: from the first key until the field
// holds the whole text, for each text and field, beside `xdotool type` on the same text. Each run
// reports its time, its speed and whether the field ended up with exactly the text (exact = 1).
// The fields publish themselves on a private accessibility bus, so that typing can follow what they
// have read; the borrowed keys are given back before every run, as for a first dictation.
// Beside them, the work of one revision at the end of a long document in a simulated field, whose
// keys and pauses cost nothing: what the typing path itself spends per edit.
#include "engine/text_inserter.h"
#include "engine/user_characters.h"
#include "platform/clock.h"
#include "platform/linux/atspi_focused_field.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_key_synthesizer.h"
#include "platform/linux/x11_modifier_state.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_modifier_state.h"
#include "platform/sim/sim_text_field.h"
#include "tests/support/desktop_session.h"
#include "tests/support/temp_home.h"
#include "tests/support/typing_texts.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

using namespace korvel;
using testing::FieldWindow;

struct Desktop {
    testing::XvfbServer server;
    testing::AccessibilityBuses buses;
    std::shared_ptr<X11Display> display;
    std::unique_ptr<AtspiFocusedField> reads;
    std::unique_ptr<X11ModifierState> modifiers;
    std::unique_ptr<X11KeySynthesizer> keys;
    TextInserter typing;

    bool start()
    {
        if (!server.start() || !buses.start(testing::makeTempDir("a11y")))
            return false;
        display = X11Display::open(server.display());
        if (!display)
            return false;
        reads = std::make_unique<AtspiFocusedField>(display);
        modifiers = std::make_unique<X11ModifierState>(display);
        keys = std::make_unique<X11KeySynthesizer>(display, Clock::system(), X11KeySynthesizer::Options{.field = reads.get()});
        typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
        return true;
    }

    ~Desktop()
    {
        keys.reset();
        modifiers.reset();
        reads.reset();
        display.reset();
    }
};

Desktop* desktop = nullptr;

struct Field {
    const char* name;
    FieldWindow::Options options;
};

// Opens the field and waits until it can be read over the accessibility bus.
bool open(FieldWindow& window, const Field& field)
{
    if (!window.start(field.options))
        return false;
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        const auto element = desktop->reads->focusedElement();
        if (element && element->value && element->selectedTextRange)
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Waits until the field holds the text, or has not changed for two seconds (keys were lost or
// garbled); whether it holds the text.
bool awaitText(FieldWindow& window, const QString& text)
{
    QString last;
    QElapsedTimer still;
    still.start();
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        const auto state = window.state();
        if (!state)
            return false;
        if (state->text == text)
            return true;
        if (state->text != last) {
            last = state->text;
            still.restart();
        } else if (still.elapsed() > 2000) {
            return false;
        }
        QThread::msleep(1);
    }
    return false;
}

void report(benchmark::State& state, const QString& text, int exact, int runs)
{
    state.counters["exact"] = benchmark::Counter(double(exact) / double(runs));
    state.counters["chars"] = double(text.toUcs4().size());
    state.counters["chars_per_second"] =
        benchmark::Counter(double(text.toUcs4().size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void typeWithKorvel(benchmark::State& state, Field field, QString text)
{
    FieldWindow window;
    if (!open(window, field)) {
        state.SkipWithError("the field did not open");
        return;
    }
    int exact = 0, runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        desktop->keys->releaseBorrowedKeys();
        window.set({});
        state.ResumeTiming();
        desktop->typing.type(text);
        exact += awaitText(window, text);
        ++runs;
    }
    report(state, text, exact, runs);
}

void typeWithXdotool(benchmark::State& state, Field field, QString text)
{
    FieldWindow window;
    if (!open(window, field)) {
        state.SkipWithError("the field did not open");
        return;
    }
    int exact = 0, runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        window.set({});
        state.ResumeTiming();
        QProcess xdotool;
        xdotool.start("xdotool", {"type", "--", text}); // its default: 12 ms between keys
        xdotool.waitForFinished(120000);
        exact += awaitText(window, text);
        ++runs;
    }
    report(state, text, exact, runs);
}

// A document of about `kilobytes` KB (UTF-16) in mixed text.
QString longDocument(int kilobytes)
{
    const QString line = QString::fromUtf8("A line of the document, with café, שָׁלוֹם and 👍🏽 in it.\n");
    return line.repeated(kilobytes * 512 / int(line.size()) + 1);
}

// A live dictation revising its last word: three characters erased, three typed again.
void reviseAtTheEndOfALongField(benchmark::State& state)
{
    SimClock clock;
    SimTextField field;
    SimModifierState modifiers{clock};
    const TextInserter typing({&field, &modifiers, &field, &clock});
    field.setText(longDocument(int(state.range(0))) + "last word");
    for (auto _ : state) {
        typing.deleteBackward(3);
        typing.type("ord");
        field.clearEvents();
    }
    state.counters["units"] = double(field.text().size());
}

// The pass over the whole text before the caret that every erase made before: the document split
// into its characters.
void splitAWholeLongField(benchmark::State& state)
{
    const QString text = longDocument(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(UserCharacters::split(text));
}

QString asciiText()
{
    QString text;
    while (text.size() < 2000)
        text += "The quick brown fox jumps over the lazy dog. ";
    return text.left(2000);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("ASAN_OPTIONS", "detect_leaks=0");
    Desktop session;
    if (!session.start()) {
        std::fprintf(stderr, "error: could not start Xvfb, the accessibility bus and the field window\n");
        return 1;
    }
    desktop = &session;

    for (const int kilobytes : {20, 200}) {
        benchmark::RegisterBenchmark("ReviseAtTheEndOfALongField", reviseAtTheEndOfALongField)->Arg(kilobytes)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("SplitAWholeLongField", splitAWholeLongField)->Arg(kilobytes)->Unit(benchmark::kMicrosecond);
    }

    const Field fields[] = {
        {"Qt", FieldWindow::Options().editor()},
        {"GTK", FieldWindow::Options().gtk()},
    };
    const std::pair<const char*, QString> texts[] = {
        {"Ascii2000", asciiText()},
        {"Russian314", testing::russianParagraph()},
        {"Greek171", (testing::greekAlphabet() + " ").repeated(4).left(171)},
        {"EmojiCjk132", testing::emojiAndCjk()},
    };
    for (const Field& field : fields) {
        for (const auto& [name, text] : texts) {
            const std::string suffix = std::string("/") + field.name + "/" + name;
            benchmark::RegisterBenchmark(("Korvel" + suffix).c_str(), typeWithKorvel, field, text)
                ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
            // xdotool sends a key every 12 ms: one run of the long text takes half a minute.
            benchmark::RegisterBenchmark(("xdotool" + suffix).c_str(), typeWithXdotool, field, text)
                ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    desktop = nullptr;
    return 0;
}
