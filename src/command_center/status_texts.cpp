/*
 * Builds the user-facing strings of the Status pane and the footer from plain values. Each
 * function depends only on its arguments, and the ModelState kind picks the wording in a switch.
 */
#include "command_center/status_texts.h"

#include <QStringList>

namespace korvel::StatusTexts {

using Kind = AppModel::ModelState::Kind;

QString modelLine(const AppModel::ModelState& state)
{
    switch (state.kind) {
    case Kind::loading: return QStringLiteral("Loading Parakeet TDT v2…");
    case Kind::ready: return QStringLiteral("Parakeet TDT v2 is loaded and running on the CPU.");
    case Kind::failed: return QStringLiteral("The speech model failed to load: ") + state.message;
    }
    // Reached only if kind holds a value outside the three cases, and then the text is empty.
    return {};
}

QString shortcutHint(const QString& shortcutLabel)
{
    return QStringLiteral("Tap ") + shortcutLabel + QStringLiteral(" to type live · Hold to type on release");
}

QString textModelLine(const AppModel::ModelState& state, std::optional<double> lastCleanupMs)
{
    switch (state.kind) {
    case Kind::loading: return QStringLiteral("Loads when first needed");
    case Kind::ready:
        // %.0f rounds to whole milliseconds, so 412.6 gives "Ready · last cleanup 413 ms"; without
        // a figure the text is just "Ready".
        return lastCleanupMs ? QString::asprintf("Ready · last cleanup %.0f ms", *lastCleanupMs) : QStringLiteral("Ready");
    case Kind::failed: return QStringLiteral("Unavailable: ") + state.message;
    }
    return {};
}

QString liveUpdates(std::optional<double> averagePassMs)
{
    // Same rounding: an average of 87.4 gives "About 87 ms each…".
    return averagePassMs ? QString::asprintf("About %.0f ms each, re-reading only recent audio", *averagePassMs)
                         : QStringLiteral("Re-reads only recent audio");
}

QString dictationCount(qsizetype entries) { return QString::number(entries) + QStringLiteral(" dictations"); }

QString permissionDetail(const QString& detail, bool offersRestart, bool ok)
{
    // The restart advice is added only when the row offers a restart and the permission is still
    // missing; once ok, the plain detail comes back.
    if (offersRestart && !ok)
        return detail + QStringLiteral(". Already turned on? Restart korvel so it takes effect.");
    return detail;
}

QString saveNotice(const std::optional<QString>& historyProblem, const std::optional<QString>& settingsProblem)
{
    QStringList lines;
    if (historyProblem)
        lines << QStringLiteral("The history cannot be saved: ") + *historyProblem +
                     QStringLiteral(". New dictations are kept in memory and saved once that works.");
    if (settingsProblem)
        lines << QStringLiteral("The settings cannot be saved: ") + *settingsProblem +
                     QStringLiteral(". Changes are kept in memory and saved once that works.");
    // History comes first. With both problems the text has two lines, and with neither it is
    // empty, which the pane uses to hide the notice.
    return lines.join(QLatin1Char('\n'));
}

bool isReady(bool axTrusted, bool micAuthorized, const AppModel::ModelState& modelState)
{
    return axTrusted && micAuthorized && modelState.kind == Kind::ready;
}

QString footerStatus(bool axTrusted, bool micAuthorized, const AppModel::ModelState& modelState)
{
    // Checked in order: ready, then accessibility, then microphone. With both permissions granted,
    // any model kind other than ready, failed included, gives "Loading model".
    if (isReady(axTrusted, micAuthorized, modelState))
        return QStringLiteral("Ready");
    if (!axTrusted)
        return QStringLiteral("Needs Accessibility");
    if (!micAuthorized)
        return QStringLiteral("Needs Microphone");
    return QStringLiteral("Loading model");
}

QString footerHint(const QString& shortcutLabel)
{
    return QStringLiteral("Press ") + shortcutLabel + QStringLiteral(" to dictate");
}

} // namespace korvel::StatusTexts
