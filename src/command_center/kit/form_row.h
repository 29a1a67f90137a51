#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace korvel {

// One labelled line of a form: a title with an optional second line on the left, and either a
// value text or a control on the right.
class FormRow : public QWidget {
    Q_OBJECT
public:
    explicit FormRow(const QString& title, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setTitleFont(const QFont& font);
    // A second, smaller line under the title; empty hides it.
    void setDetail(const QString& detail);
    // A secondary text on the right, aligned to the right edge when it wraps.
    void setValue(const QString& value);
    // A control on the right in place of the value; the row takes ownership.
    void setContent(QWidget* content);
    // How the width is shared between the label and the value (label first).
    void setStretch(int label, int value);

    QString title() const;
    QString detail() const; // empty while hidden
    QString value() const;
    QLabel* titleLabel() const { return title_; }
    QLabel* detailLabel() const { return detail_; }
    QLabel* valueLabel() const { return value_; }
    QWidget* content() const { return content_; }

private:
    QHBoxLayout* layout_ = nullptr;
    QWidget* labels_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* value_ = nullptr;
    QWidget* content_ = nullptr;
};

} // namespace korvel
