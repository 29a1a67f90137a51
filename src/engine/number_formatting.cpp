#include "engine/number_formatting.h"

namespace korvel::NumberFormatting {

QString apply(const QString& text) { return text; }

} // namespace korvel::NumberFormatting
