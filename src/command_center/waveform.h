#pragma once

#include "engine/async/main_executor.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <mutex>
#include <vector>

namespace korvel {

// The recording's loudness as 60 bars, lit in the accent colour up to the played fraction. The
// file is decoded on the background pool; only the peaks come back to the main thread.
class Waveform : public QWidget {
    Q_OBJECT
public:
    explicit Waveform(MainExecutor& executor, QWidget* parent = nullptr);
    ~Waveform() override;

    // Starts loading the bars of this file (again only when it is another file).
    void setUrl(const QString& url);
    void setProgress(double progress);

    QString url() const { return url_; }
    double progress() const { return progress_; }
    const std::vector<float>& bars() const { return bars_; }

    // The peaks of channel 0 over 60 equal spans, scaled so that the loudest is 1 (all 0 for
    // silence). Empty for a file that cannot be read, of 60 frames or fewer, or too long to
    // count in 32 bits. Reads the whole file: call it off the main thread.
    static std::vector<float> load(const QString& url);

    static constexpr int barCount = 60;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // The bars of the current file arrived.
    void loaded();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MainExecutor& executor_;
    QString url_;
    double progress_ = 0;
    std::vector<float> bars_;
    // Shared with the loads in flight: the executor is cleared when the widget goes, so a late
    // answer is neither posted nor applied, and an answer for an earlier file is dropped.
    struct Link {
        std::mutex mutex;
        MainExecutor* executor = nullptr;
        int generation = 0; // main thread only
    };
    std::shared_ptr<Link> link_;
};

} // namespace korvel
