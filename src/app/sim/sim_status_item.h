/*
 * Declares a StatusItem fake that keeps the last value of each setter for tests to read, along
 * with every toggle title it was ever given.
 */
#pragma once

#include "app/status_item.h"

#include <QStringList>

namespace korvel {

// A status item that keeps what it was told, for tests.
class SimStatusItem final : public StatusItem {
public:
    void create(Actions actions) override;
    void setIcon(Icon icon, const QString& description) override;
    void setToggleItem(const QString& title, bool enabled) override;
    void setShortcutHint(const QString& hint) override { hint_ = hint; }
    void setToolTip(const QString& text) override { toolTip_ = text; }
    void setLastItemTitle(const QString& title) override { lastTitle_ = title; }
    void setAccessItemVisible(bool visible) override { accessVisible_ = visible; }

    // Stays false until create is called, and nothing sets it back.
    bool created() const { return created_; }
    const Actions& actions() const { return actions_; }
    Icon icon() const { return icon_; }
    const QString& iconDescription() const { return iconDescription_; }
    const QString& toggleTitle() const { return toggleTitle_; }
    bool toggleEnabled() const { return toggleEnabled_; }
    const QString& shortcutHint() const { return hint_; }
    const QString& toolTip() const { return toolTip_; }
    const QString& lastItemTitle() const { return lastTitle_; }
    bool accessItemVisible() const { return accessVisible_; }
    // Every toggle title shown, oldest first.
    const QStringList& toggleTitles() const { return toggleTitles_; }

private:
    bool created_ = false;
    Actions actions_;
    // The defaults match an item that has not been told anything yet: the loading icon, a disabled
    // toggle, the no-transcript title and a visible access item.
    Icon icon_ = Icon::loading;
    QString iconDescription_;
    // This initial text is not in toggleTitles_, which holds only titles passed to setToggleItem.
    QString toggleTitle_ = "Loading model…";
    bool toggleEnabled_ = false;
    QString hint_;
    QString toolTip_;
    // noTranscriptTitle is the base class's constant, so a test can compare lastItemTitle with it
    // before any transcript exists.
    QString lastTitle_ = noTranscriptTitle;
    bool accessVisible_ = true;
    QStringList toggleTitles_;
};

} // namespace korvel
