#include "app/tray/tray_status_item.h"

#include "app/brand.h"
#include "app/console.h"
#include "app/tray/tray_icons.h"
#include "engine/debug_log.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

namespace korvel {

namespace {

void call(const std::function<void()>& action)
{
    if (action)
        action();
}

} // namespace

TrayStatusItem::TrayStatusItem() = default;

TrayStatusItem::~TrayStatusItem()
{
    // The icon refers to the menu; it goes first.
    tray_.reset();
    menu_.reset();
}

void TrayStatusItem::create(Actions actions)
{
    actions_ = std::move(actions);
    menu_ = std::make_unique<QMenu>();
    auto add = [&](const QString& title, const QKeySequence& keys, const std::function<void()>* action) {
        QAction* item = menu_->addAction(title);
        if (!keys.isEmpty()) {
            item->setShortcut(keys);
            item->setShortcutVisibleInContextMenu(true);
        }
        if (action)
            QObject::connect(item, &QAction::triggered, [action] { call(*action); });
        return item;
    };
    toggle_ = add(QStringLiteral("Loading model…"), {}, &actions_.toggleRecording);
    toggle_->setEnabled(false);
    menu_->addSeparator();
    access_ = add(QString::fromUtf8(accessTitle), {}, &actions_.grantAccess);
    last_ = add(QString::fromUtf8(noTranscriptTitle), {}, nullptr);
    last_->setEnabled(false);
    add(QString::fromUtf8(copyLastTitle), QKeySequence(Qt::CTRL | Qt::Key_C), &actions_.copyLast);
    add(QString::fromUtf8(commandCenterTitle), QKeySequence(Qt::CTRL | Qt::Key_Comma), &actions_.showCommandCenter);
    menu_->addSeparator();
    add(QString::fromUtf8(quitTitle), QKeySequence(Qt::CTRL | Qt::Key_Q), &actions_.quit);
    QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] { call(actions_.menuWillOpen); });

    if (const QString problem = TrayIcons::installSymbolicIcon(); !problem.isEmpty())
        DebugLog::write("Couldn't install the tray's symbolic icon: " + problem);
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());
    setIcon(icon_, toggle_->text());
    // A status item opens its menu on a plain click too, not only on the context button.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible())
            menu_->popup(QCursor::pos());
    });
    // Asked before the icon registers: afterwards the tray host may be busy reading the icon
    // while this question waits for it.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // The icon appears by itself if a tray host starts later; until then say where to go.
        const QString line = QStringLiteral(
            "No system tray found, so the korvel icon is not shown yet. Launch korvel again to open its Command Center.");
        Console::writeError(line + u'\n');
        DebugLog::write(line);
    }
    tray_->show();
}

void TrayStatusItem::setIcon(Icon icon, const QString& description)
{
    icon_ = icon;
    if (!tray_)
        return;
    tray_->setIcon(TrayIcons::icon(icon, Brand::currentAppearance() == Brand::Appearance::dark));
    // Trays read the tooltip aloud; it stands for the picture's description.
    if (tray_->toolTip().isEmpty() || tray_->property("describedBy").toBool()) {
        tray_->setToolTip(description);
        tray_->setProperty("describedBy", true);
    }
}

void TrayStatusItem::setToggleItem(const QString& title, bool enabled)
{
    if (!toggle_)
        return;
    toggle_->setText(title);
    toggle_->setEnabled(enabled);
}

void TrayStatusItem::setShortcutHint(const QString&)
{
    // The controller already puts the hint into the toggle item's title.
}

void TrayStatusItem::setToolTip(const QString& text)
{
    if (!tray_)
        return;
    tray_->setToolTip(text);
    tray_->setProperty("describedBy", false);
}

void TrayStatusItem::setLastItemTitle(const QString& title)
{
    if (last_)
        last_->setText(title);
}

void TrayStatusItem::setAccessItemVisible(bool visible)
{
    if (access_)
        access_->setVisible(visible);
}

} // namespace korvel
