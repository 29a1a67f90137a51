#pragma once

#include "app/pill/pill_appearance.h"
#include "app/pill/pill_composer.h"

#include <QWidget>

namespace korvel {

// The pill's window: frameless, above other windows, never focused and transparent to the mouse,
// painting one line of toned runs after a red dot or the command badge. Without a compositor it
// paints an opaque rounded shape instead of a translucent one.
class PillWindow final : public QWidget {
    Q_OBJECT
public:
    explicit PillWindow(bool translucent);

    void setCommand(bool command);
    void setContent(const PillComposer::Content& content);
    const PillComposer::Content& content() const { return content_; }
    bool command() const { return command_; }
    // Shows the window above the others without taking the focus from the active application.
    void present();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool translucent_;
    bool command_ = false;
    PillComposer::Content content_;
};

} // namespace korvel
