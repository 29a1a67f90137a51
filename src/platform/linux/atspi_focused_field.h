#pragma once

#include "platform/focused_field.h"

#include <QString>

#include <memory>
#include <optional>

namespace korvel {

class X11Display;

// Reads the focused text element through AT-SPI: the accessibility bus that Qt, GTK and the
// browsers expose their widgets on. The element with the focus is looked for in the active window.
class AtspiFocusedField final : public FocusedField {
public:
    explicit AtspiFocusedField(std::shared_ptr<X11Display> display);

    std::optional<Element> focusedElement() override;
    std::optional<bool> focusedPassword() override;
    // Turns the desktop's accessibility switch on (as assistive tools do), which makes toolkits
    // that wait for it publish their elements. Desktops keep the switch in the user's settings.
    bool exposeFrontmostApplication() override;

private:
    std::shared_ptr<X11Display> display_;
};

// Toolkits count AT-SPI offsets in code points (GTK) or in UTF-16 units (Qt); the character
// count a toolkit reports for a text tells which.
enum class AtspiOffsetUnit { utf16, codePoints, unknown };
AtspiOffsetUnit atspiOffsetUnit(const QString& text, long reportedCount);
// An offset in the toolkit's unit as UTF-16 units of the text; absent when it lies outside it.
std::optional<qsizetype> atspiOffsetToUtf16(const QString& text, long offset, AtspiOffsetUnit unit);

// Whether a session bus can be reached without starting one (libdbus would otherwise launch a
// stray bus daemon for a process that has none).
bool sessionBusConfigured();

} // namespace korvel
