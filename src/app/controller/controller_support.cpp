#include "app/controller/controller_support.h"

#include <QRegularExpression>

namespace korvel::ControllerSupport {

QString quoted(const QString& text)
{
    QString out = "\"";
    for (QChar c : text) {
        switch (c.unicode()) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                out += QString("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                out += c;
        }
    }
    return out + "\"";
}

QString instructionTail(const QString& trimmed) { return " (\"" + trimmed + "\")"; }

QStringList words(const QString& text)
{
    static const QRegularExpression space("\\s+");
    return text.split(space, Qt::SkipEmptyParts);
}

QStringList spaceSeparated(const QString& text) { return text.split(' ', Qt::SkipEmptyParts); }

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

} // namespace korvel::ControllerSupport
