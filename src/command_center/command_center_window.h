#pragma once

#include "app/command_center_pane.h"
#include "command_center/kit/center_palette_source.h"

#include <QWidget>

#include <memory>

namespace korvel {

class AppModel;

// The Command Center: a sidebar of the six panes with a status footer, and the selected pane
// beside it. The selection lives in the model, so it survives hiding and re-creating the window;
// the pane on show keeps its own state until another pane is chosen. The window holds the palette
// of its appearance, and everything inside it paints with that one.
class CommandCenterWindow : public QWidget, public CenterPaletteSource {
    Q_OBJECT
public:
    // The title every host gives the window; the model refreshes permissions only while a visible
    // window carries exactly this title.
    static constexpr const char* windowTitleText = "korvel";

    enum class Appearance { System, Light, Dark };

    // The model must outlive the window. The window starts at 960 by 640 and never shrinks below
    // 760 by 520.
    explicit CommandCenterWindow(AppModel& model, QWidget* parent = nullptr);
    ~CommandCenterWindow() override;

    // Light or dark brand palette; System follows the desktop's colour scheme.
    void setAppearance(Appearance appearance);
    Appearance appearance() const;

    // The colours of the appearance in use.
    const CenterPalette& centerPalette() const override;

    // The pane shown now: the model's pane, or Status when the model has none.
    CommandCenterView::Pane shownPane() const;

    // The view of the shown pane; replaced by a fresh one whenever another pane is chosen.
    QWidget* paneWidget() const;

protected:
    bool event(QEvent* event) override;

private:
    void showPane();

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace korvel
