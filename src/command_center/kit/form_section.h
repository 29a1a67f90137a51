#pragma once

#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QVBoxLayout;

namespace korvel {

// A titled group of rows on a rounded card, with hairlines between the rows.
class FormSection : public QWidget {
    Q_OBJECT
public:
    // An empty header shows no title.
    explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);

    // Adds a row at the bottom of the card; the section takes ownership.
    void addRow(QWidget* row);
    int rowCount() const { return rows_; }
    QString header() const;

private:
    QLabel* header_ = nullptr;
    QFrame* card_ = nullptr;
    QVBoxLayout* cardLayout_ = nullptr;
    int rows_ = 0;
};

} // namespace korvel
