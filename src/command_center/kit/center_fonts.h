#pragma once

#include <QFont>
#include <QStringList>

namespace korvel::CenterFonts {

// The type scale of the Command Center, in pixels so that every screen draws the same.
QFont body();
QFont bodyMedium();
QFont headline();
QFont callout();
QFont calloutMedium();
QFont caption();
QFont title();

} // namespace korvel::CenterFonts
