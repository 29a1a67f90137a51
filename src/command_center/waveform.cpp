/*
 * Shows a recording as loudness bars. setUrl clears the bars, bumps the shared generation and
 * hands load to the background pool. The pool job posts the peaks back through the Link, and only
 * under its mutex. On the main thread the peaks are applied only when the widget still exists and
 * no later setUrl came in. load reduces channel 0 to 60 normalised peaks, and paintEvent draws
 * them as rounded bars, lit up to the progress fraction.
 */
#include "command_center/waveform.h"

#include "command_center/kit/center_palette.h"
#include "engine/async/thread_pool_executor.h"
#include "platform/audio_converter.h"
#include "platform/audio_file_blocks.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel {

namespace {

constexpr int barWidth = 3;
constexpr int barSpacing = 2;
constexpr int rowHeight = 38;
constexpr double tallest = 36;
constexpr double shortest = 3;

} // namespace

Waveform::Waveform(MainExecutor& executor, QWidget* parent)
    : QWidget(parent), executor_(executor), link_(std::make_shared<Link>())
{
    link_->executor = &executor_;
    setAccessibleName(QString()); // a picture of the sound, nothing to read out
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

Waveform::~Waveform()
{
    // Cleared under the mutex: a pool job either posts before this point or sees null and posts
    // nothing.
    std::lock_guard guard(link_->mutex);
    link_->executor = nullptr;
}

QSize Waveform::sizeHint() const
{
    // 60 bars of 3 px with 59 gaps of 2 px: 180 + 118 = 298 px wide, 38 px tall.
    return {barCount * barWidth + (barCount - 1) * barSpacing, rowHeight};
}

void Waveform::setUrl(const QString& url)
{
    // A generation above 0 means a load was started, so repeating the same url does nothing. The
    // very first call always loads.
    if (url == url_ && link_->generation > 0)
        return;
    url_ = url;
    // The old bars are dropped at once, so the old file's picture is not shown while the new one
    // loads.
    bars_.clear();
    update();
    const int generation = ++link_->generation;
    // this is used only in the main-thread step, after it checks that the link still names an
    // executor.
    ThreadPoolExecutor::shared().post([this, url, generation, link = link_] {
        std::vector<float> bars = load(url);
        std::lock_guard guard(link->mutex);
        if (!link->executor)
            return;
        link->executor->post([this, generation, link, bars = std::move(bars)]() mutable {
            // On the main thread: the widget is alive while the link names its executor.
            if (link->executor && link->generation == generation) {
                bars_ = std::move(bars);
                update();
                emit loaded();
            }
        });
    });
}

void Waveform::setProgress(double progress)
{
    if (progress == progress_)
        return;
    progress_ = progress;
    update();
}

std::vector<float> Waveform::load(const QString& url)
{
    // Only the first channel is held, and only as much of it as the file really holds.
    std::vector<float> channel0;
    try {
        AudioFileBlocks file(QFile::encodeName(url).toStdString());
        const auto channels = std::size_t(file.channels());
        // Stepping by the channel count takes the first sample of each frame in a block.
        for (std::span<const float> block = file.next(); !block.empty(); block = file.next())
            for (std::size_t at = 0; at < block.size(); at += channels)
                channel0.push_back(block[at]);
    } catch (const AudioFileError&) {
        return {};
    }
    const std::size_t n = channel0.size();
    // Needs more than 60 samples, so that each span holds at least one.
    if (n <= std::size_t(barCount))
        return {};
    // The division rounds down, so the remainder at the end is ignored. Example: 1000 samples give
    // spans of 16; the bars cover 960 and the last 40 are dropped.
    const std::size_t span = n / barCount;
    std::vector<float> peaks(barCount, 0.0f);
    for (int k = 0; k < barCount; ++k) {
        const auto begin = channel0.begin() + std::ptrdiff_t(std::size_t(k) * span);
        for (auto sample = begin; sample != begin + std::ptrdiff_t(span); ++sample)
            peaks[std::size_t(k)] = std::max(peaks[std::size_t(k)], std::fabs(*sample));
    }
    const float loudest = *std::max_element(peaks.begin(), peaks.end());
    // Written as a negation so that NaN is caught too. Silence gives 60 zeros, unlike the empty
    // result of an unreadable file.
    if (!(loudest > 0))
        return std::vector<float>(barCount, 0.0f);
    for (float& peak : peaks)
        peak /= loudest;
    return peaks;
}

void Waveform::paintEvent(QPaintEvent*)
{
    const CenterPalette& palette = CenterPalette::of(this);
    QColor unplayed = palette.secondaryText;
    unplayed.setAlphaF(0.4f);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const std::size_t n = bars_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Example: a peak of 0.5 gives 18 px, centred at y = (38 − 18) / 2 = 10. A peak of 0.05
        // gives 1.8 px, which is raised to 3 so the bar still shows.
        const double height = std::max(tallest * double(bars_[i]), shortest);
        const QRectF bar(double(i) * (barWidth + barSpacing), (height < rowHeight ? (rowHeight - height) / 2 : 0),
                         barWidth, height);
        // Bar i is lit when progress exceeds i/n. With 60 bars at progress 0.5, bars 0 to 29 are
        // lit, and bar 30 is not, since 0.5 is not above 0.5.
        const bool played = progress_ > double(i) / double(std::max<std::size_t>(n, 1));
        painter.setBrush(played ? palette.accent : unplayed);
        painter.drawRoundedRect(bar, barWidth / 2.0, barWidth / 2.0);
    }
}

} // namespace korvel
