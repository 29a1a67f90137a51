/*
 * Shows one permission's state as a form row and rebuilds the row's right side whenever that state
 * changes. The constructor builds once in the denied state, and setOk rebuilds only when the flag
 * differs. rebuild sets the content to either an "Allowed" label or a box holding the warning
 * label and the grant button. When a restart callback exists, the box also gets a restart button.
 */
#include "command_center/permission_row.h"

#include "command_center/kit/center_palette.h"
#include "command_center/kit/symbol_label.h"
#include "command_center/status_texts.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace korvel {

PermissionRow::PermissionRow(const QString& title, const QString& detail, std::function<void()> action,
                             std::function<void()> restart, QWidget* parent)
    : FormRow(title, parent), detail_(detail), action_(std::move(action)), restart_(std::move(restart))
{
    rebuild();
}

void PermissionRow::setOk(bool ok)
{
    // The constructor has already built the row, so in practice this skips only an unchanged flag.
    if (built_ && ok == ok_)
        return;
    ok_ = ok;
    rebuild();
}

void PermissionRow::rebuild()
{
    built_ = true;
    // Cleared first, so the accessors return null whenever the new content has no such button.
    grant_ = nullptr;
    restartButton_ = nullptr;
    // The detail text depends on the stored detail, whether a restart action exists and the
    // granted state.
    setDetail(StatusTexts::permissionDetail(detail_, bool(restart_), ok_));
    // The palette is looked up on each rebuild, so the colours come from the row's current window.
    const CenterPalette& palette = CenterPalette::of(this);
    if (ok_) {
        setContent(new SymbolLabel(Symbol::CheckmarkCircleFill, QStringLiteral("Allowed"), palette.green));
        return;
    }
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new SymbolLabel(Symbol::ExclamationTriangleFill, QStringLiteral("Not allowed"), palette.orange),
                      0, Qt::AlignVCenter);
    grant_ = new QPushButton(QStringLiteral("Grant Access…"), box);
    // The grant callback may be empty, so it is checked on each click.
    connect(grant_, &QPushButton::clicked, this, [this] {
        if (action_)
            action_();
    });
    layout->addWidget(grant_, 0, Qt::AlignVCenter);
    if (restart_) {
        restartButton_ = new QPushButton(QStringLiteral("Restart korvel"), box);
        // No check is needed here: this button exists only when restart_ is set.
        connect(restartButton_, &QPushButton::clicked, this, [this] { restart_(); });
        layout->addWidget(restartButton_, 0, Qt::AlignVCenter);
    }
    setContent(box);
}

} // namespace korvel
