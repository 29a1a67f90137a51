#pragma once

#include "app/status_item.h"

#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace korvel {

// The status item as a tray icon with its menu (XEmbed or StatusNotifierItem, whichever the
// desktop's tray host speaks). The menu opens on either mouse button.
class TrayStatusItem final : public StatusItem {
public:
    TrayStatusItem();
    ~TrayStatusItem() override;

    void create(Actions actions) override;
    void setIcon(Icon icon, const QString& description) override;
    void setToggleItem(const QString& title, bool enabled) override;
    void setShortcutHint(const QString& hint) override;
    void setToolTip(const QString& text) override;
    void setLastItemTitle(const QString& title) override;
    void setAccessItemVisible(bool visible) override;

    // For tests and screenshots.
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    Icon icon() const { return icon_; }

private:
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QAction* toggle_ = nullptr;
    QAction* access_ = nullptr;
    QAction* last_ = nullptr;
    Icon icon_ = Icon::loading;
    Actions actions_;
};

} // namespace korvel
