#pragma once

#include "command_center/kit/symbol.h"

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace korvel {

// A symbol followed by a text, both in one colour ("Allowed" with a check mark).
class SymbolLabel : public QWidget {
    Q_OBJECT
public:
    SymbolLabel(Symbol symbol, const QString& text, const QColor& color, QWidget* parent = nullptr);
    QString text() const;

private:
    QLabel* text_ = nullptr;
};

} // namespace korvel
