/*
 * Drives the floating pill. Each content change is composed by PillComposer and handed to a
 * PillWindow. place() picks a screen from the focused window's frame, the pointer and the primary
 * screen, then moves the pill to the bottom centre of that screen's usable area. Delayed work runs
 * on the MainExecutor and checks a weak alive flag, so it does nothing once the object is gone. It
 * also checks the epoch, which show() raises, so a flash queued before a new recording does not
 * overwrite it. After the first show(), the focused-window watcher brings the pill along to a
 * newly active window.
 */
#include "app/pill/live_hud.h"

#include "app/pill/pill_window.h"
#include "engine/debug_log.h"
#include "platform/focused_window_frame.h"
#include "platform/linux/x11_compositor.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace korvel {

namespace {

QString screenName(const QScreen* screen, qsizetype index)
{
    // The model names the monitor the way a user knows it; servers without one give the output.
    if (const QString model = screen->model().trimmed(); !model.isEmpty())
        return model;
    if (!screen->name().isEmpty())
        return screen->name();
    // Numbered from one, so the first screen without model or name reads "screen 1".
    return QStringLiteral("screen %1").arg(index + 1);
}

std::optional<PillPlacement::Screen> chosen(const QList<PillPlacement::Screen>& screens,
                                            std::optional<QRect> focused, QPoint pointer)
{
    const QList<QScreen*> qtScreens = QGuiApplication::screens();
    // indexOf gives -1 when the primary screen is not listed; activeScreen then falls back to the
    // first screen.
    const qsizetype primary = qtScreens.indexOf(QGuiApplication::primaryScreen());
    if (auto index = PillPlacement::activeScreen(screens, focused, pointer, primary))
        return screens.at(*index);
    return std::nullopt;
}

} // namespace

LiveHUD::LiveHUD(Options options) : options_(std::move(options))
{
    if (!options_.screens)
        options_.screens = &LiveHUD::desktopScreens;
    if (!options_.pointer)
        options_.pointer = [] { return QCursor::pos(); };
    window_ = std::make_unique<PillWindow>(options_.translucent);
}

LiveHUD::~LiveHUD()
{
    *alive_ = false;
    // Cancels the pending hide so it cannot run against a destroyed window.
    if (flashHide_)
        main().cancel(*flashHide_);
}

MainExecutor& LiveHUD::main() const { return *options_.main; }

bool LiveHUD::visible() const { return window_->isVisible(); }

void LiveHUD::show(bool command)
{
    isCommand_ = command;
    window_->setCommand(command);
    if (flashHide_)
        main().cancel(*flashHide_);
    flashHide_.reset();
    // Raising the epoch voids the delayed steps of every earlier flash, including older hides that
    // the cancel above cannot reach.
    ++epoch_;
    // Both lists are empty, so each recording starts with the placeholder of its mode.
    update(QStringList{}, QStringList{});
    place();
    window_->present();

    // The watcher is installed once and stays for the object's life; its callback checks
    // visibility, so it does nothing while the pill is hidden.
    if (!watching_ && options_.focusedWindow) {
        watching_ = true;
        std::weak_ptr<bool> alive = alive_;
        options_.focusedWindow->watch([this, alive] {
            if (alive.expired() || !visible())
                return;
            // The placement is postponed by followDelay and checked again when it runs, since the
            // pill may be hidden or destroyed in between.
            main().postAfter(followDelay, [this, alive] {
                if (!alive.expired() && visible()) {
                    place();
                    window_->raise();
                }
            });
        });
    }
}

void LiveHUD::update(const QStringList& committed, const QStringList& pending)
{
    // Command-mode words are passed on as tokens with none of them marked as a command.
    update(PillComposer::plainTokens(committed), pending);
}

void LiveHUD::update(const QList<VoiceCommands::DisplayToken>& display, const QStringList& pending)
{
    showContent(PillComposer::words(display, pending, isCommand_));
}

void LiveHUD::status(const QString& text) { showContent(PillComposer::status(text)); }

void LiveHUD::showContent(const PillComposer::Content& content)
{
    window_->setContent(content);
    // No window manager keeps the pill above a window the user clicked into; each change
    // brings it back on top.
    if (visible())
        window_->raise();
}

void LiveHUD::flash(const QString& text)
{
    std::weak_ptr<bool> alive = alive_;
    const std::uint64_t epoch = epoch_;
    // The captured epoch lets a show() during the delay or during the display void this flash.
    main().postAfter(flashDelay, [this, alive, epoch, text] {
        if (alive.expired() || epoch != epoch_)
            return;
        place();
        status(text);
        window_->present();
        // A hide scheduled by an earlier flash still runs; only the newest can be cancelled.
        flashHide_ = main().postAfter(flashDuration, [this, alive, epoch] {
            if (alive.expired() || epoch != epoch_)
                return;
            window_->hide();
        });
    });
}

void LiveHUD::hide()
{
    if (flashHide_)
        main().cancel(*flashHide_);
    flashHide_.reset();
    window_->hide();
}

void LiveHUD::place()
{
    const QList<PillPlacement::Screen> screens = options_.screens();
    const std::optional<QRect> focused =
        options_.focusedWindow ? options_.focusedWindow->frame() : std::optional<QRect>();
    const std::optional<PillPlacement::Screen> screen = chosen(screens, focused, options_.pointer());
    // With no screens at all the pill stays where it is.
    if (!screen)
        return;
    const QPoint target = PillPlacement::origin(screen->available, window_->size());
    // The "placed" property makes the first placement always move and log. Later calls move and
    // log only when the target changes, for example on a switch of screen.
    if (window_->pos() == target && window_->property("placed").toBool())
        return;
    window_->move(target);
    window_->setProperty("placed", true);
    DebugLog::write(QStringLiteral("Pill on ") + screen->name);
}

std::optional<PillPlacement::Screen> LiveHUD::activeScreen(FocusedWindowFrame* focusedWindow)
{
    // Uses Qt's screens and the real cursor position, not an instance's Options.
    const std::optional<QRect> focused = focusedWindow ? focusedWindow->frame() : std::optional<QRect>();
    return chosen(desktopScreens(), focused, QCursor::pos());
}

QList<PillPlacement::Screen> LiveHUD::desktopScreens()
{
    QList<PillPlacement::Screen> screens;
    const QList<QScreen*> all = QGuiApplication::screens();
    for (qsizetype i = 0; i < all.size(); ++i)
        screens.push_back({screenName(all.at(i), i), all.at(i)->geometry(), all.at(i)->availableGeometry()});
    return screens;
}

bool LiveHUD::desktopComposites() { return X11Compositor::running(); }

} // namespace korvel
