/*
 * Makes the Command Center window on its first show and reuses it after that. The window is the
 * factory's widget, or a bare one when there is no factory, given the title, the brand background
 * and the fixed start size, and centred on the primary screen's free area.
 */
#include "app/window/command_center_host.h"

#include "app/brand.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace korvel {

CommandCenterHost::CommandCenterHost(Factory factory) : factory_(std::move(factory)) {}

CommandCenterHost::~CommandCenterHost() = default;

void CommandCenterHost::show()
{
    if (!window_) {
        window_ = factory_ ? factory_() : std::make_unique<QWidget>();
        // Kept when closed: the host owns it and only a hide happens.
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        window_->setWindowTitle(QStringLiteral("korvel"));
        QPalette palette = window_->palette();
        palette.setColor(QPalette::Window, Brand::background().resolve());
        window_->setPalette(palette);
        window_->setAutoFillBackground(true);
        window_->resize(size);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // For a 1920 by 1040 area at the origin, QRect's centre is (959, 519), so the top-left
            // corner lands at (479, 199).
            window_->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
        }
    }
    // showNormal also restores a minimised or maximised window, and raise and activateWindow then
    // bring it to the front with the focus.
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

} // namespace korvel
