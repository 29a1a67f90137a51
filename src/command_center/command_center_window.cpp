/*
 * Builds the Command Center as a splitter: a sidebar column with the pane list over the status
 * footer, and a detail area holding one pane view. The selection lives in the model. A sidebar
 * click only asks the model to change it, and the model's paneChanged signal makes showPane move
 * the highlight and build the view. setAppearance picks the light or dark palette, recolours the
 * icons and the footer, and rebuilds the shown pane; while the appearance is System, a desktop
 * palette change does all of this again.
 */
#include "command_center/command_center_window.h"

#include "app/app_model.h"
#include "app/brand.h"
#include "command_center/center_footer.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "command_center/kit/symbol.h"
#include "command_center/pane_factory.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QSplitter>
#include <QVBoxLayout>

namespace korvel {

using CommandCenterView::Pane;

namespace {

// Gives the sidebar icon of each pane; the return after the switch covers a value outside the
// listed panes.
Symbol symbolOf(Pane pane)
{
    switch (pane) {
    case Pane::status: return Symbol::Waveform;
    case Pane::stats: return Symbol::ChartBar;
    case Pane::settings: return Symbol::Gearshape;
    case Pane::history: return Symbol::ClockArrow;
    case Pane::vocabulary: return Symbol::Book;
    case Pane::commands: return Symbol::TextBubble;
    }
    return Symbol::Waveform;
}

} // namespace

// syncing is true while showPane moves the sidebar row itself, so the row handler does not send
// the change back to the model. paneShown is reset to force a rebuild.
struct CommandCenterWindow::State {
    AppModel* model = nullptr;
    Appearance appearance = Appearance::System;
    CenterPalette palette = CenterPalette::forAppearance(false);
    QListWidget* sidebar = nullptr;
    CenterFooter* footer = nullptr;
    QWidget* detail = nullptr;
    QWidget* pane = nullptr;
    std::optional<Pane> paneShown; // what `pane` is a view of
    bool syncing = false;
};

CommandCenterWindow::CommandCenterWindow(AppModel& model, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>())
{
    State& s = *state_;
    s.model = &model;
    setWindowTitle(QString::fromLatin1(windowTitleText));
    setObjectName("commandCenter");
    resize(960, 640);
    setMinimumSize(760, 520);
    setFont(CenterFonts::body());

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(1);
    layout->addWidget(splitter);

    auto* sidebarColumn = new QWidget(splitter);
    sidebarColumn->setObjectName("sidebarColumn");
    sidebarColumn->setAttribute(Qt::WA_StyledBackground);
    sidebarColumn->setMinimumWidth(180);
    auto* column = new QVBoxLayout(sidebarColumn);
    column->setContentsMargins(10, 14, 10, 0);
    column->setSpacing(0);
    s.sidebar = new QListWidget(sidebarColumn);
    s.sidebar->setObjectName("sidebarList");
    s.sidebar->setFont(CenterFonts::body());
    s.sidebar->setIconSize(QSize(16, 16));
    s.sidebar->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    s.sidebar->setFrameShape(QFrame::NoFrame);
    // The rows follow the order of allPanes, and the handlers below map a row index straight back
    // into that array, so the two must stay in step.
    for (Pane pane : CommandCenterView::allPanes) {
        auto* item = new QListWidgetItem(CommandCenterView::title(pane), s.sidebar);
        item->setData(Qt::UserRole, CommandCenterView::title(pane));
    }
    column->addWidget(s.sidebar, 1);
    s.footer = new CenterFooter(model, sidebarColumn);
    column->addWidget(s.footer);

    s.detail = new QWidget(splitter);
    s.detail->setObjectName("detail");
    s.detail->setAttribute(Qt::WA_StyledBackground);
    auto* detailLayout = new QVBoxLayout(s.detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    splitter->addWidget(sidebarColumn);
    splitter->addWidget(s.detail);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    // The start widths of 200 and 760 add up to the window's 960, and the stretch factors give any
    // later widening to the detail side only.
    splitter->setSizes({200, 760});

    connect(s.sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        // The handler ignores changes made while showPane sets the row, as well as -1 (no
        // selection) and any row past the panes.
        if (state_->syncing || row < 0 || row >= int(CommandCenterView::allPanes.size()))
            return;
        state_->model->setPane(CommandCenterView::allPanes[std::size_t(row)]);
    });
    connect(&model, &AppModel::paneChanged, this, [this] { showPane(); });

    // This also builds the first pane, through showPane, before the window is ever shown.
    setAppearance(Appearance::System);
}

CommandCenterWindow::~CommandCenterWindow() = default;

void CommandCenterWindow::setAppearance(Appearance appearance)
{
    State& s = *state_;
    s.appearance = appearance;
    // The palette is dark when Dark is asked for, or when System is asked for and the brand
    // reports a dark desktop.
    const bool dark = appearance == Appearance::Dark ||
                      (appearance == Appearance::System && Brand::currentAppearance() == Brand::Appearance::dark);
    s.palette = CenterPalette::forAppearance(dark);
    const CenterPalette& palette = s.palette;
    setPalette(palette.qtPalette());
    setAutoFillBackground(true);
    setStyleSheet(palette.styleSheet());
    for (int row = 0; row < s.sidebar->count(); ++row) {
        const Pane pane = CommandCenterView::allPanes[std::size_t(row)];
        // On the dark sidebar the accent itself is too dim for thin lines.
        const QColor ink = dark ? palette.accent.lighter(150) : palette.accent;
        s.sidebar->item(row)->setIcon(Symbols::icon(symbolOf(pane), ink, palette.onAccent));
    }
    s.footer->refreshFromModel();
    // The panes colour their labels and icons as they are built, so the shown one is built again.
    s.paneShown.reset();
    showPane();
    // Widgets that read the palette as they paint take the new one at their next paint: now.
    update();
}

bool CommandCenterWindow::event(QEvent* event)
{
    // A desktop that switches between light and dark changes the application's palette.
    if (event->type() == QEvent::ApplicationPaletteChange && state_->appearance == Appearance::System)
        setAppearance(Appearance::System);
    return QWidget::event(event);
}

CommandCenterWindow::Appearance CommandCenterWindow::appearance() const { return state_->appearance; }

const CenterPalette& CommandCenterWindow::centerPalette() const { return state_->palette; }

// Status stands in when the model has no pane, which is also what showPane builds in that case.
Pane CommandCenterWindow::shownPane() const { return state_->model->pane().value_or(Pane::status); }

void CommandCenterWindow::showPane()
{
    State& s = *state_;
    const std::optional<Pane> selected = s.model->pane();
    // setCurrentRow emits currentRowChanged, and the handler would otherwise call setPane again.
    s.syncing = true;
    if (selected) {
        // The row is the pane's index in allPanes; the third pane, for example, gives row 2.
        s.sidebar->setCurrentRow(int(std::find(CommandCenterView::allPanes.begin(), CommandCenterView::allPanes.end(),
                                                *selected) -
                                      CommandCenterView::allPanes.begin()));
    } else {
        // When the model has no pane, the list shows nothing selected, yet Status is still built
        // below.
        s.sidebar->setCurrentRow(-1);
        s.sidebar->clearSelection();
    }
    s.syncing = false;

    const Pane pane = selected.value_or(Pane::status);
    // When the same pane is already shown, its view is kept along with its own state.
    if (s.pane && s.paneShown == pane)
        return;
    if (s.pane) {
        // Later, not now: the old pane may be running the click that switched away from it.
        s.pane->hide();
        // The old view is detached at once, so the detail layout no longer holds it while
        // deleteLater waits.
        s.pane->setParent(nullptr);
        s.pane->deleteLater();
    }
    AppModel* model = s.model;
    // Built inside the window, so that the pane colours itself with the window's palette.
    s.pane = PaneFactory::make(pane, *model, [model] { model->setPane(Pane::history); }, s.detail);
    s.detail->layout()->addWidget(s.pane);
    s.pane->show();
    s.paneShown = pane;
}

QWidget* CommandCenterWindow::paneWidget() const { return state_->pane; }

} // namespace korvel
