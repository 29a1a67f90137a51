/*
 * Builds the Command Center's colour set for the light or dark appearance, finds the set a widget
 * should use, and turns it into a Qt palette and a style sheet. forAppearance takes the
 * background, sidebar and accent from the brand and sets the rest for each appearance. of walks up
 * a widget's parents to the first one that supplies a palette. qtPalette and styleSheet read the
 * same fields, so a colour changed here reaches both plain Qt widgets and styled ones.
 */
#include "command_center/kit/center_palette.h"

#include "app/brand.h"
#include "command_center/kit/center_palette_source.h"

#include <QWidget>

namespace korvel {

CenterPalette CenterPalette::forAppearance(bool dark)
{
    CenterPalette p;
    p.dark = dark;
    const Brand::Appearance appearance = dark ? Brand::Appearance::dark : Brand::Appearance::light;
    p.background = Brand::background().resolve(appearance);
    p.sidebar = Brand::sidebar().resolve(appearance);
    p.accent = Brand::accent().resolve(appearance);
    // Text on the accent is white in both appearances.
    p.onAccent = QColor(0xFF, 0xFF, 0xFF);
    if (dark) {
        p.card = QColor(0x1C, 0x19, 0x33);
        p.control = QColor(0x2A, 0x26, 0x45);
        p.text = QColor(0xEE, 0xEB, 0xF8);
        p.secondaryText = QColor(0xA8, 0xA2, 0xC0);
        p.separator = QColor(0x33, 0x2E, 0x4F);
        p.green = QColor(0x34, 0xC7, 0x59);
        p.orange = QColor(0xFF, 0x9F, 0x0A);
        p.yellow = QColor(0xFF, 0xD6, 0x0A);
        p.red = QColor(0xFF, 0x45, 0x3A);
    } else {
        p.card = QColor(0xFF, 0xFF, 0xFF);
        p.control = QColor(0xFF, 0xFF, 0xFF);
        p.text = QColor(0x1D, 0x18, 0x2E);
        p.secondaryText = QColor(0x6A, 0x64, 0x7D);
        p.separator = QColor(0xE4, 0xDF, 0xF0);
        // Darker than the usual signal colours so that green and orange text reads on white (4.5:1).
        p.green = QColor(0x17, 0x84, 0x3C);
        p.orange = QColor(0xB0, 0x5C, 0x00);
        p.yellow = QColor(0xE6, 0xB4, 0x00);
        p.red = QColor(0xE0, 0x32, 0x2A);
    }
    // Derived after the branch so it follows whichever secondary text colour was chosen.
    p.meterOff = p.secondaryText;
    p.meterOff.setAlphaF(0.25);
    return p;
}

const CenterPalette& CenterPalette::of(const QWidget* widget)
{
    // dynamic_cast finds the source interface on any widget class that mixes it in. The nearest
    // one wins, starting with the widget itself.
    for (const QWidget* at = widget; at; at = at->parentWidget())
        if (const auto* source = dynamic_cast<const CenterPaletteSource*>(at))
            return source->centerPalette();
    // Built once, on the first call that finds no source. Being static, the returned reference
    // stays valid after the call.
    static const CenterPalette light = forAppearance(false);
    return light;
}

QPalette CenterPalette::qtPalette() const
{
    // Starts from a default palette and sets only these roles. The disabled text roles all use the
    // secondary colour.
    QPalette palette;
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, card);
    palette.setColor(QPalette::AlternateBase, sidebar);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, secondaryText);
    palette.setColor(QPalette::Button, control);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, onAccent);
    palette.setColor(QPalette::Link, accent);
    palette.setColor(QPalette::ToolTipBase, card);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, secondaryText);
    palette.setColor(QPalette::Disabled, QPalette::Text, secondaryText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, secondaryText);
    return palette;
}

QString CenterPalette::styleSheet() const
{
    // Gives "#rrggbb" with no alpha, so only opaque colours go through it; the translucent ones
    // use rgba.
    auto hex = [](const QColor& c) { return c.name(QColor::HexRgb); };
    auto rgba = [](const QColor& c) {
        return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
    };
    QColor scrollHandle = secondaryText;
    scrollHandle.setAlphaF(0.45);
    QColor hover = accent;
    // Hover is a translucent accent, stronger in the dark appearance (0.22 against 0.10).
    hover.setAlphaF(dark ? 0.22 : 0.10);
    // The first arg call fills %1 to %9. The second fills the lowest markers left, %10 with the
    // hover colour and %11 with the scroll handle. The rules match widgets by object name
    // (paneContent is set by FormPane) and by the role property (FormRow sets "secondary").
    return QStringLiteral(
               "QWidget#detail { background: %1; }"
               "QWidget#sidebarColumn { background: %2; }"
               "QScrollArea, QScrollArea > QWidget > QWidget#paneContent { background: transparent; border: none; }"
               "QLabel { color: %3; background: transparent; }"
               "QLabel[role=\"secondary\"] { color: %4; }"
               "QFrame#card { background: %5; border: 1px solid %6; border-radius: 10px; }"
               "QFrame#rowSeparator { background: %6; border: none; }"
               "QPushButton { color: %3; background: %7; border: 1px solid %6; border-radius: 6px;"
               " padding: 3px 12px; min-height: 18px; }"
               "QPushButton:hover { border-color: %8; }"
               "QPushButton:pressed { background: %8; color: %9; }"
               "QPushButton:disabled { color: %4; border-color: %6; }"
               "QLineEdit { color: %3; background: %7; border: 1px solid %6; border-radius: 7px;"
               " padding: 4px 8px; selection-background-color: %8; selection-color: %9; }"
               "QLineEdit:focus { border-color: %8; }"
               "QListWidget#sidebarList { background: transparent; border: none; outline: none; color: %3; }"
               "QListWidget#sidebarList::item { padding: 5px 6px; margin: 1px 0px; border-radius: 6px; color: %3; }"
               "QListWidget#sidebarList::item:hover { background: %10; }"
               "QListWidget#sidebarList::item:selected { background: %8; color: %9; }"
               "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
               "QScrollBar::handle:vertical { background: %11; border-radius: 3px; min-height: 24px; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
        .arg(hex(background), hex(sidebar), hex(text), hex(secondaryText), hex(card), hex(separator), hex(control),
             hex(accent), hex(onAccent))
        .arg(rgba(hover), rgba(scrollHandle));
}

} // namespace korvel
