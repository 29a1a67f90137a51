#pragma once

namespace korvel::LegacyMigration {

// The one-time carry-over of the earlier edition's settings and files.
void run();

} // namespace korvel::LegacyMigration
