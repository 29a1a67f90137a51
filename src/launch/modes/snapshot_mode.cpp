/*
 * Renders every Command Center pane to a PNG by driving the real window with a ready model, an
 * optional appearance and a fixed 960×640 size. A self-rescheduling handler switches to one pane,
 * waits settleMs on a single-shot timer, grabs the window and saves it, then calls itself for the
 * next pane until all are done and the event loop exits.
 */
#include "launch/modes/snapshot_mode.h"

#include "app/app_model.h"
#include "command_center/command_center_window.h"
#include "launch/mode_application.h"
#include "launch/process_args.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

namespace korvel::SnapshotMode {

namespace {

// How long a pane has to settle before it is captured.
constexpr int settleMs = 800;

void say(const QString& line)
{
    // Flushed at once so each progress line shows before the next pane's wait.
    std::fputs(line.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

int run(int index)
{
    const QStringList& list = args();
    const QString folder = list.at(index + 1);

    // Without a display the images are still drawn, off screen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ModeApplication<QApplication> application;
    QApplication::setApplicationName("korvel");

    AppModel model;
    model.setModelState(AppModel::ModelState::ready());
    CommandCenterWindow window(model);
    if (list.contains(QStringLiteral("--dark")))
        window.setAppearance(CommandCenterWindow::Appearance::Dark);
    if (list.contains(QStringLiteral("--light")))
        window.setAppearance(CommandCenterWindow::Appearance::Light);
    window.resize(960, 640);
    window.show();
    window.raise();

    std::size_t next = 0;
    // handle is captured by reference so each timer callback can call it again; all these locals
    // live until exec() returns.
    std::function<void()> handle = [&] {
        if (next == CommandCenterView::allPanes.size()) {
            QApplication::exit(0);
            return;
        }
        const CommandCenterView::Pane pane = CommandCenterView::allPanes[next++];
        const QString title = CommandCenterView::title(pane);
        say(QStringLiteral("snapshot ") + title + QStringLiteral("\n"));
        model.setPane(pane);
        QTimer::singleShot(settleMs, &window, [&, title] {
            const QPixmap image = window.grab();
            if (image.isNull())
                say(QStringLiteral("capture failed\n"));
            else
                image.save(QDir(folder).filePath(title + QStringLiteral(".png")), "PNG"); // a failed write is ignored
            handle();
        });
    };
    // The first pane is chosen before exec(), but its timer only fires once the event loop runs.
    handle();
    QApplication::exec();
    // Returns 0 even when a capture failed.
    return 0;
}

} // namespace korvel::SnapshotMode
