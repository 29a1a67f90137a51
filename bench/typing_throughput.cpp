// Characters per second typed through XTest into a real Qt field on a private X server, end to
// end: from the first key until the field holds the whole text.
#include "engine/text_inserter.h"
#include "platform/clock.h"
#include "platform/linux/atspi_focused_field.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_key_synthesizer.h"
#include "platform/linux/x11_modifier_state.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>

namespace {

using namespace korvel;

std::unique_ptr<QProcess> startChild(const QString& program, const QStringList& arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start();
    return process->waitForStarted(5000) ? std::move(process) : nullptr;
}

QByteArray readLine(QProcess& process, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!process.canReadLine() && !deadline.hasExpired() && process.state() == QProcess::Running)
        process.waitForReadyRead(10);
    return process.canReadLine() ? process.readLine().trimmed() : QByteArray();
}

struct Desktop {
    std::unique_ptr<QProcess> server;
    std::unique_ptr<QProcess> field;
    std::shared_ptr<X11Display> display;
    std::unique_ptr<X11KeySynthesizer> keys;
    std::unique_ptr<X11ModifierState> modifiers;
    std::unique_ptr<AtspiFocusedField> reads;

    bool start()
    {
        server = startChild("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        if (!server)
            return false;
        const QByteArray number = readLine(*server);
        if (number.isEmpty())
            return false;
        qputenv("DISPLAY", ":" + number);
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        qputenv("QT_QPA_PLATFORM", "xcb");
        field = startChild(KORVEL_FIELD_APP, {"--multiline"});
        if (!field)
            return false;
        while (true) {
            const QByteArray line = readLine(*field, 20000);
            if (line.isEmpty())
                return false;
            if (line.startsWith("READY"))
                break;
        }
        display = X11Display::open(":" + QString::fromLatin1(number));
        if (!display)
            return false;
        keys = std::make_unique<X11KeySynthesizer>(display);
        modifiers = std::make_unique<X11ModifierState>(display);
        reads = std::make_unique<AtspiFocusedField>(display);
        TextInserter::setPlatform({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
        return true;
    }

    QString fieldText()
    {
        field->write("state\n");
        field->waitForBytesWritten(1000);
        const QByteArray line = readLine(*field);
        return QJsonDocument::fromJson(line.mid(6)).object()["text"].toString();
    }

    void clearField()
    {
        field->write("set {\"text\":\"\"}\n");
        field->waitForBytesWritten(1000);
        readLine(*field);
    }

    ~Desktop()
    {
        TextInserter::setPlatform({});
        // Our own connection goes before the server does.
        reads.reset();
        modifiers.reset();
        keys.reset();
        display.reset();
        for (auto* p : {field.get(), server.get()}) {
            if (p && p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000))
                    p->kill();
                p->waitForFinished(1000);
            }
        }
    }
};

Desktop* desktop = nullptr;

void typeUntilArrived(benchmark::State& state, const QString& text, bool coldKeys = false)
{
    for (auto _ : state) {
        state.PauseTiming();
        desktop->clearField();
        if (coldKeys)
            desktop->keys->releaseBorrowedKeys();
        state.ResumeTiming();
        TextInserter::type(text);
        QDeadlineTimer deadline(30000);
        while (desktop->fieldText() != text) {
            if (deadline.hasExpired()) {
                state.SkipWithError("the field never held the whole text");
                return;
            }
        }
    }
    state.counters["chars_per_second"] =
        benchmark::Counter(double(text.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TypeAscii(benchmark::State& state)
{
    QString text;
    while (text.size() < 1000)
        text += "The quick brown fox jumps over the lazy dog. ";
    typeUntilArrived(state, text.left(1000));
}

QString accentedText()
{
    QString text;
    while (text.size() < 300)
        text += QString::fromUtf8("Café déjà vu → naïve 😀 ");
    return text;
}

// Characters the layout lacks go through borrowed keys: one keymap change for each distinct
// character when the keys are cold, none when an earlier burst left them bound.
void BM_TypeAccentedAndEmojiColdKeys(benchmark::State& state) { typeUntilArrived(state, accentedText(), true); }
void BM_TypeAccentedAndEmojiWarmKeys(benchmark::State& state) { typeUntilArrived(state, accentedText()); }

BENCHMARK(BM_TypeAscii)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TypeAccentedAndEmojiColdKeys)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TypeAccentedAndEmojiWarmKeys)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Desktop session;
    if (!session.start()) {
        std::fprintf(stderr, "error: could not start Xvfb and the field window\n");
        return 1;
    }
    desktop = &session;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    desktop = nullptr;
    return 0;
}
