#include "commands/app_locator.h"

namespace korvel::AppLocator {

std::optional<QUrl> find(const QString&) { return std::nullopt; }
std::optional<QUrl> website(const QString&) { return std::nullopt; }
OpenResult open(const VoiceCommands::OpenTarget&) { return {false, "not built yet"}; }
void setPlatform(const Platform&) {}

} // namespace korvel::AppLocator
