#pragma once

#include "app/app_model.h"

#include <QString>

#include <optional>

// The texts of the Status pane and the window's footer, worked out from the model's values.
namespace korvel::StatusTexts {

QString modelLine(const AppModel::ModelState& state);
QString shortcutHint(const QString& shortcutLabel);
// The text model's state for the Model section.
QString textModelLine(const AppModel::ModelState& state, std::optional<double> lastCleanupMs);
QString liveUpdates(std::optional<double> averagePassMs);
// "N dictations", with no singular form.
QString dictationCount(qsizetype entries);
// The second line of a permission row: the plain detail, or with the restart advice when the row
// offers a restart and the permission is missing.
QString permissionDetail(const QString& detail, bool offersRestart, bool ok);
// The notice of stores that cannot be saved, one line each with its reason; empty while both save.
QString saveNotice(const std::optional<QString>& historyProblem, const std::optional<QString>& settingsProblem);

// The footer's first line: "Ready" only with both permissions and the speech model ready.
bool isReady(bool axTrusted, bool micAuthorized, const AppModel::ModelState& modelState);
QString footerStatus(bool axTrusted, bool micAuthorized, const AppModel::ModelState& modelState);
QString footerHint(const QString& shortcutLabel);

} // namespace korvel::StatusTexts
