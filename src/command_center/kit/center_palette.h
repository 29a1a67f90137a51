#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QWidget;

namespace korvel {

// The colours of the Command Center for one appearance: the brand's background, sidebar and
// accent, and the neutral colours of text, cards and status that go with them.
struct CenterPalette {
    bool dark = false;
    QColor background;
    QColor sidebar;
    QColor accent;
    QColor onAccent;      // text drawn on the accent
    QColor card;          // the rounded groups of rows
    QColor control;       // buttons and fields
    QColor text;
    QColor secondaryText;
    QColor separator;
    QColor green;
    QColor orange;
    QColor yellow;
    QColor red;
    QColor meterOff;      // an unlit meter segment: the secondary colour at a quarter strength

    static CenterPalette forAppearance(bool dark);

    // The palette `widget` paints with: that of the nearest widget around it that decides one (the
    // Command Center window), or the light palette for a widget on its own. Read it when painting
    // rather than keeping it, so that a widget moved into another window takes on that window's colours.
    static const CenterPalette& of(const QWidget* widget);

    QPalette qtPalette() const;
    // The style sheet of the window and everything in it.
    QString styleSheet() const;
};

} // namespace korvel
