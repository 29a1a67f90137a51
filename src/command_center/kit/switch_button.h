#pragma once

#include <QAbstractButton>

namespace korvel {

// An on/off switch: a rounded track in the accent colour when on, with a knob that sits at the
// side of its state. Checkable; `toggled` reports changes.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace korvel
