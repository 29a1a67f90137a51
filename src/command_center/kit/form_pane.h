#pragma once

#include <QScrollArea>
#include <QString>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace korvel {

class FormSection;

// The frame of every pane: its title at the top (with room for a search field beside it) and
// sections of rows below, scrolling when they do not fit.
class FormPane : public QScrollArea {
    Q_OBJECT
public:
    explicit FormPane(const QString& title, QWidget* parent = nullptr);

    QString title() const;
    // Adds a section below the others; an empty header shows no title.
    FormSection* addSection(const QString& header = {});
    // Adds any widget below the sections; the pane takes ownership.
    void addWidget(QWidget* widget);
    // Removes every section and widget added so far.
    void clearSections();
    // A widget at the right end of the title line (the search field); the pane takes ownership.
    void setAccessory(QWidget* accessory);

private:
    QLabel* title_ = nullptr;
    QHBoxLayout* titleLine_ = nullptr;
    QVBoxLayout* sections_ = nullptr;
};

} // namespace korvel
