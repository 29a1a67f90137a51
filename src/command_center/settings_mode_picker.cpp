/*
 * Builds one checkable push button per dictation mode in an exclusive button group, each carrying
 * its mode's raw string in a "raw" property. A click emits chosen with that string. setValue and
 * value read and write the selection through the same property, so the raw strings, not titles or
 * positions, link the widget to stored settings.
 */
#include "command_center/settings_mode_picker.h"

#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "engine/dictation_mode.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

namespace korvel {

namespace {

QString titleOf(DictationMode mode)
{
    // Any mode other than live is titled "On release".
    return mode == DictationMode::live ? QStringLiteral("Live") : QStringLiteral("On release");
}

} // namespace

SettingsModePicker::SettingsModePicker(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    group_ = new QButtonGroup(this);
    for (std::size_t i = 0; i < allDictationModes.size(); ++i) {
        const DictationMode mode = allDictationModes[i];
        auto* button = new QPushButton(titleOf(mode), this);
        button->setCheckable(true);
        button->setFont(CenterFonts::body());
        button->setProperty("raw", rawValue(mode));
        // The first button is segmentFirst and every later one segmentLast; the style sheet below
        // squares off the touching corners so the buttons join into one bar.
        button->setObjectName(i == 0 ? QStringLiteral("segmentFirst") : QStringLiteral("segmentLast"));
        // Button ids equal their index in allDictationModes, which is what segment() looks up.
        group_->addButton(button, int(i));
        // Equal stretch splits the fixed 200-pixel width evenly among the segments.
        layout->addWidget(button, 1);
    }
    setFixedWidth(200);
    const CenterPalette& palette = CenterPalette::of(this);
    // border-left: none on the later segments avoids a doubled border where two segments meet;
    // checked segments take the accent colours.
    setStyleSheet(QStringLiteral("QPushButton#segmentFirst { border-top-right-radius: 0; border-bottom-right-radius: 0; }"
                                 "QPushButton#segmentLast { border-top-left-radius: 0; border-bottom-left-radius: 0;"
                                 " border-left: none; }"
                                 "QPushButton:checked { background: %1; color: %2; }")
                      .arg(palette.accent.name(), palette.onAccent.name()));
    // idClicked comes from clicks, not from setChecked, so setValue never emits chosen.
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        emit chosen(group_->button(id)->property("raw").toString());
    });
}

void SettingsModePicker::setValue(const QString& raw)
{
    // An exclusive group cannot show no selection.
    group_->setExclusive(false);
    for (QAbstractButton* button : group_->buttons())
        button->setChecked(button->property("raw").toString() == raw);
    group_->setExclusive(true);
}

QString SettingsModePicker::value() const
{
    QAbstractButton* checked = group_->checkedButton();
    return checked ? checked->property("raw").toString() : QString();
}

QPushButton* SettingsModePicker::segment(int index) const
{
    // Returns null for an index with no button; the cast holds because every button added is a
    // QPushButton.
    return static_cast<QPushButton*>(group_->button(index));
}

} // namespace korvel
