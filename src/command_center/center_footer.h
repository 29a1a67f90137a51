#pragma once

#include <QWidget>

class QLabel;

namespace korvel {

class AppModel;
class StatusDot;

// The foot of the sidebar: a green or orange dot with what the application still needs, and the
// shortcut that starts a dictation.
class CenterFooter : public QWidget {
    Q_OBJECT
public:
    explicit CenterFooter(AppModel& model, QWidget* parent = nullptr);

    void refreshFromModel();
    QString statusText() const;
    QString hintText() const;
    StatusDot* dot() const { return dot_; }

private:
    AppModel& model_;
    StatusDot* dot_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* hint_ = nullptr;
};

} // namespace korvel
