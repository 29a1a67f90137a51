#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace korvel {

// The input level as a row of 16 segments: green, then yellow, then red at the top of the range.
class LevelMeter : public QWidget {
    Q_OBJECT
public:
    static constexpr int segments = 16;
    enum class Tone { off, green, yellow, red };

    explicit LevelMeter(QWidget* parent = nullptr);

    // The level as a fraction from 0 to 1.
    void setLevel(double level);
    double level() const { return level_; }

    // Segment i is lit when i/16 is less than the level.
    static bool isLit(int segment, double level);
    static int litCount(double level);
    // The colour a segment takes: off when unlit, else by its place (0-10 green, 11-13 yellow,
    // 14-15 red).
    static Tone toneOf(int segment, double level);
    // "Input level N percent", N being the level in percent truncated toward zero.
    static QString accessibleText(double level);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double level_ = 0;
};

} // namespace korvel
