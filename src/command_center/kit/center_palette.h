#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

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

    // The palette of the Command Center on show; kit widgets paint with it. Light until a window sets it.
    static const CenterPalette& current();
    static void setCurrent(const CenterPalette& palette);

    QPalette qtPalette() const;
    // The style sheet of the window and everything in it.
    QString styleSheet() const;
};

} // namespace korvel
