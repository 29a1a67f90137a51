#include "app/migration.h"

namespace korvel::LegacyMigration {

void run()
{
    // Nothing is carried over yet.
}

} // namespace korvel::LegacyMigration
