#include "command_center/kit/center_fonts.h"

namespace korvel::CenterFonts {

namespace {

QFont sized(int pixels, QFont::Weight weight = QFont::Normal)
{
    // Inter is installed with the application's packages; the rest of the list covers a desktop
    // without it.
    QFont font;
    font.setFamilies(QStringList{QStringLiteral("Inter"), QStringLiteral("Cantarell"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixels);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

} // namespace

QFont body() { return sized(13); }
QFont bodyMedium() { return sized(13, QFont::Medium); }
QFont headline() { return sized(13, QFont::DemiBold); }
QFont callout() { return sized(12); }
QFont calloutMedium() { return sized(12, QFont::Medium); }
QFont caption() { return sized(11); }
QFont title() { return sized(22, QFont::Bold); }

} // namespace korvel::CenterFonts
