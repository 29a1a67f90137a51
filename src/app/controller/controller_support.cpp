/*
 * Helpers used by the controller's files, each a single Qt string operation with no state except
 * one shared regular expression.
 */
#include "app/controller/controller_support.h"

#include <QRegularExpression>

namespace korvel::ControllerSupport {

// Takes the instruction as given: "make it shorter" gives ' ("make it shorter")', and quotes
// inside it are not escaped.
QString instructionTail(const QString& trimmed) { return " (\"" + trimmed + "\")"; }

QStringList words(const QString& text)
{
    // Built once and reused by every call; runs of spaces, tabs and line feeds count as one
    // separator.
    static const QRegularExpression space("\\s+");
    return text.split(space, Qt::SkipEmptyParts);
}

QStringList spaceSeparated(const QString& text) { return text.split(' ', Qt::SkipEmptyParts); }

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

} // namespace korvel::ControllerSupport
