/*
 * Stores each call's arguments in the fake's fields so that tests can read them back; only the
 * toggle item also keeps a history.
 */
#include "app/sim/sim_status_item.h"

namespace korvel {

void SimStatusItem::create(Actions actions)
{
    created_ = true;
    actions_ = std::move(actions);
}

void SimStatusItem::setIcon(Icon icon, const QString& description)
{
    icon_ = icon;
    iconDescription_ = description;
}

void SimStatusItem::setToggleItem(const QString& title, bool enabled)
{
    toggleTitle_ = title;
    toggleEnabled_ = enabled;
    toggleTitles_.append(title);
}

} // namespace korvel
