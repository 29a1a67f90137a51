#pragma once

#include <QWidget>

class QButtonGroup;
class QPushButton;

namespace korvel {

// A segmented choice between the dictation modes, "Live" and "On release". It shows a raw value
// ("live", "onRelease"); any other text selects no segment. `chosen` reports the user's choice.
class SettingsModePicker : public QWidget {
    Q_OBJECT
public:
    explicit SettingsModePicker(QWidget* parent = nullptr);

    void setValue(const QString& raw);
    // The raw value of the selected segment; empty when none is.
    QString value() const;
    QPushButton* segment(int index) const;

signals:
    void chosen(const QString& raw);

private:
    QButtonGroup* group_ = nullptr;
};

} // namespace korvel
