#pragma once

#include "app/pill/pill_composer.h"
#include "app/pill/pill_placement.h"
#include "app/word_pill.h"
#include "engine/async/main_executor.h"

#include <QPoint>

#include <functional>
#include <memory>
#include <optional>

namespace korvel {

class FocusedWindowFrame;
class PillWindow;

// The floating word pill: shows what is being heard near the bottom of the active screen, never
// taking the focus or the mouse from the application the user types into.
class LiveHUD final : public WordPill {
public:
    struct Options {
        MainExecutor* main = nullptr;             // the pill's timers run on it; required
        FocusedWindowFrame* focusedWindow = nullptr; // the pill goes to the pointer's screen without it
        bool translucent = false;                 // a compositor blends the pill's corners
        // The screens and the pointer; Qt's when empty (tests place their own).
        std::function<QList<PillPlacement::Screen>()> screens;
        std::function<QPoint()> pointer;
    };

    // How long a flashed message waits before it shows, and how long it stays.
    static constexpr std::chrono::milliseconds flashDelay{400};
    static constexpr std::chrono::milliseconds flashDuration{4000};
    // How long after another window became active the pill follows it.
    static constexpr std::chrono::milliseconds followDelay{150};

    explicit LiveHUD(Options options);
    ~LiveHUD() override;

    void show(bool command) override;
    void update(const QStringList& committed, const QStringList& pending) override;
    void update(const QList<VoiceCommands::DisplayToken>& display, const QStringList& pending) override;
    void status(const QString& text) override;
    void flash(const QString& text) override;
    void hide() override;

    // The screen the pill would appear on now, with the window manager's focused window.
    static std::optional<PillPlacement::Screen> activeScreen(FocusedWindowFrame* focusedWindow);
    // Qt's screens as the placement sees them.
    static QList<PillPlacement::Screen> desktopScreens();
    // Whether the desktop has a compositor that blends translucent windows.
    static bool desktopComposites();

    bool visible() const;
    PillWindow& window() { return *window_; }

private:
    void place();
    void showContent(const PillComposer::Content& content);
    MainExecutor& main() const;

    Options options_;
    std::unique_ptr<PillWindow> window_;
    bool isCommand_ = false;
    std::optional<MainExecutor::TimerId> flashHide_;
    // Raised by show(): delayed steps of flashes issued before it no longer apply.
    std::uint64_t epoch_ = 0;
    bool watching_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace korvel
