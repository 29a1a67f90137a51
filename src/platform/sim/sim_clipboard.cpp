/*
 * setText replaces the text and logs it; preset() only replaces it.
 */
#include "platform/sim/sim_clipboard.h"

namespace korvel {

void SimClipboard::setText(const QString& text)
{
    text_ = text;
    writes_.append(text);
}

} // namespace korvel
