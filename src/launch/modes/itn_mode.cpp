/*
 * Prints each argument after the option beside its NumberFormatting::apply result; with no such
 * arguments nothing is printed and 0 is still returned.
 */
#include "launch/modes/itn_mode.h"

#include "app/console.h"
#include "engine/number_formatting.h"
#include "launch/process_args.h"

namespace korvel::ItnMode {

int run(int index) {
    const QStringList& all = args();
    for (qsizetype i = index + 1; i < all.size(); ++i)
        Console::printLine(all[i] + QStringLiteral("  ->  ") + NumberFormatting::apply(all[i]));
    return 0;
}

} // namespace korvel::ItnMode
