/*
 * Shows the history as a list of entries beside the detail of the selected one. The selection is
 * kept as an entry id in selection_, apart from the list items, because the list is cleared and
 * refilled on every store change. rebuildList and markSelection bring the list in line with the
 * store and the id, with the list's signals blocked. showSelection finds the selected entry and
 * either updates the current HistoryDetail, replaces it, or shows a placeholder. Only user changes
 * in the list go through select().
 */
#include "command_center/history_pane.h"

#include "app/history_store.h"
#include "command_center/history_detail.h"
#include "command_center/history_pane_row.h"
#include "command_center/history_pane_symbols.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "command_center/wav_player.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

namespace korvel {

HistoryPane::HistoryPane(HistoryStore& history, const HistoryPaneServices& services, QWidget* parent)
    : QWidget(parent), history_(history), services_(services.resolved())
{
    setAccessibleName(QStringLiteral("History"));
    const CenterPalette& palette = CenterPalette::of(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The window has no toolbar to carry the pane's title, so it heads the pane as elsewhere.
    auto* title = new QLabel(QStringLiteral("History"));
    title->setFont(CenterFonts::title());
    title->setContentsMargins(28, 22, 28, 10);
    layout->addWidget(title);

    auto* privacy = new QWidget;
    auto* privacyLayout = new QHBoxLayout(privacy);
    privacyLayout->setContentsMargins(16, 8, 16, 8);
    privacyLayout->setSpacing(6);
    auto* lock = new QLabel;
    lock->setPixmap(HistorySymbols::icon(HistorySymbols::Kind::lock, palette.secondaryText, 13).pixmap(13, 13));
    privacyLayout->addWidget(lock);
    privacy_ = new QLabel(QStringLiteral("Recordings and transcripts are stored only on this computer and never uploaded."));
    privacy_->setFont(CenterFonts::callout());
    privacy_->setProperty("role", "secondary");
    privacyLayout->addWidget(privacy_, 1);
    layout->addWidget(privacy);

    auto* divider = new QFrame;
    divider->setObjectName("rowSeparator");
    divider->setFixedHeight(1);
    layout->addWidget(divider);

    auto* split = new QSplitter(Qt::Horizontal);
    split->setObjectName("historySplit");
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);
    split->setStyleSheet(QStringLiteral("QSplitter#historySplit::handle { background: %1; }").arg(palette.separator.name()));
    list_ = new QListWidget;
    list_->setObjectName("historyList");
    list_->setMinimumWidth(240);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    list_->setStyleSheet(QStringLiteral("QListWidget#historyList { background: transparent; border: none; outline: none; }"));
    // The delegate draws each row from the data roles that rebuildList sets on the items.
    list_->setItemDelegate(new HistoryRowDelegate(services_.now, list_));
    split->addWidget(list_);

    detailColumn_ = new QWidget;
    detailColumn_->setMinimumWidth(320);
    detailLayout_ = new QVBoxLayout(detailColumn_);
    detailLayout_->setContentsMargins(0, 0, 0, 0);
    placeholder_ = new QLabel;
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setFont(CenterFonts::body());
    placeholder_->setProperty("role", "secondary");
    detailLayout_->addWidget(placeholder_);
    split->addWidget(detailColumn_);
    // Extra width goes to the detail column; the list keeps its starting 280 px unless the user
    // drags the handle.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({280, 480});
    layout->addWidget(split, 1);

    // A null current item, e.g. while the list is emptied, leaves the selection alone.
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item)
            select(item->data(HistoryRowDelegate::idRole).toUuid());
    });
    // Rebuilding first and then showing the selection lets a republished entry update its detail,
    // and a removed one drop it.
    connect(&history_, &HistoryStore::entriesChanged, this, [this] {
        rebuildList();
        showSelection();
    });
    rebuildList();
    showSelection();
}

// Selecting the id already chosen does nothing, so no detail is rebuilt or refreshed.
void HistoryPane::select(const std::optional<QUuid>& id)
{
    if (id == selection_)
        return;
    selection_ = id;
    markSelection();
    showSelection();
}

void HistoryPane::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Opening the pane shows the newest dictation unless one is chosen already.
    if (!event->spontaneous() && !selection_ && !history_.entries().isEmpty())
        select(history_.entries().first().id);
}

// Signals are blocked so making an item current does not call select() back. An id with no row, or
// no id, clears the current item.
void HistoryPane::markSelection()
{
    const QSignalBlocker blocker(list_);
    for (int row = 0; row < list_->count(); ++row) {
        QListWidgetItem* item = list_->item(row);
        if (selection_ && item->data(HistoryRowDelegate::idRole).toUuid() == *selection_) {
            list_->setCurrentItem(item);
            return;
        }
    }
    list_->setCurrentItem(nullptr);
}

// clear() deletes the old items; each row carries its entry's fields in delegate roles, plus "app,
// text" for accessibility. markSelection() at the end puts back the current row that clearing
// lost.
void HistoryPane::rebuildList()
{
    const QSignalBlocker blocker(list_);
    list_->clear();
    for (const HistoryEntry& entry : history_.entries()) {
        auto* item = new QListWidgetItem;
        item->setData(HistoryRowDelegate::idRole, entry.id);
        item->setData(HistoryRowDelegate::appRole, entry.app);
        item->setData(HistoryRowDelegate::flaggedRole, entry.flagged);
        item->setData(HistoryRowDelegate::dateRole, entry.date);
        item->setData(HistoryRowDelegate::modeRole, entry.mode);
        item->setData(HistoryRowDelegate::textRole, entry.text);
        item->setData(Qt::AccessibleTextRole, entry.app + QStringLiteral(", ") + entry.text);
        list_->addItem(item);
    }
    markSelection();
}

void HistoryPane::showSelection()
{
    const HistoryEntry* shown = nullptr;
    if (selection_)
        for (const HistoryEntry& entry : history_.entries())
            if (entry.id == *selection_) {
                shown = &entry;
                break;
            }

    // A detail for a different id, or with no entry to show, is torn down.
    if (detail_ && (!shown || detail_->entryId() != shown->id)) {
        // Another entry: the old detail stops its player and goes once control returns.
        HistoryDetail* old = detail_;
        detail_ = nullptr;
        // hide() on a visible detail sends a non-spontaneous hide event that stops its player. The
        // explicit stop covers a detail that was not visible, which gets no such event.
        old->hide();
        detailLayout_->removeWidget(old);
        old->player().stop();
        old->deleteLater();
    }
    // Same id: the detail is updated in place, keeping its player and comparison.
    if (shown && detail_) {
        detail_->setEntry(*shown);
    } else if (shown) {
        detail_ = new HistoryDetail(*shown, history_, services_, detailColumn_);
        detailLayout_->addWidget(detail_);
        detail_->show(); // a child added after the pane was shown stays hidden otherwise
    }
    // The placeholder shows only when there is no detail. Its text depends on whether the store
    // holds any entries at all.
    placeholder_->setVisible(!detail_);
    placeholder_->setText(QString::fromLatin1(history_.entries().isEmpty() ? emptyText : selectText));
}

} // namespace korvel
