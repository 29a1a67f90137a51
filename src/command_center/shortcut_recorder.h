#pragma once

#include <QPushButton>

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace korvel {

class AppModel;

// The button that shows the dictation shortcut and, once clicked, records a new one: the next key
// pressed with Ctrl, Alt or Super becomes the shortcut (through AppModel::setShortcut). While it
// records, every key press of the application is its own, shortcuts such as Ctrl+Q included;
// Escape, a second click or hiding the button ends it without a change.
class ShortcutRecorder : public QPushButton {
    Q_OBJECT
public:
    static constexpr const char* recordingTitle = "Type new shortcut…";

    explicit ShortcutRecorder(AppModel& model, QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    void start();
    void stop();
    bool recording() const { return recording_; }

    // The virtual key code of the pressed key, by its place on the keyboard when the platform
    // reports one, else by the key it names; nothing for modifier keys and keys without a code.
    static std::optional<std::uint16_t> virtualKeyOf(const QKeyEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void handleKeyPress(const QKeyEvent& event);
    void refreshTitle();

    AppModel& model_;
    bool recording_ = false;
    bool monitoring_ = false;
};

} // namespace korvel
