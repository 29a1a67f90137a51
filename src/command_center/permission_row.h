#pragma once

#include "command_center/kit/form_row.h"

#include <functional>

class QPushButton;

namespace korvel {

// One permission: granted shows "Allowed"; missing shows "Not allowed" with a button that asks
// for it and, when the row has a restart action, a button that restarts korvel.
class PermissionRow : public FormRow {
    Q_OBJECT
public:
    PermissionRow(const QString& title, const QString& detail, std::function<void()> action,
                  std::function<void()> restart = {}, QWidget* parent = nullptr);

    void setOk(bool ok);
    bool ok() const { return ok_; }
    QPushButton* grantButton() const { return grant_; }     // null while granted
    QPushButton* restartButton() const { return restartButton_; } // null while granted or without restart

private:
    void rebuild();

    QString detail_;
    std::function<void()> action_;
    std::function<void()> restart_;
    bool ok_ = false;
    bool built_ = false;
    QPushButton* grant_ = nullptr;
    QPushButton* restartButton_ = nullptr;
};

} // namespace korvel
