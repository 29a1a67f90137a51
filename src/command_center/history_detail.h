#pragma once

#include "app/history_entry.h"
#include "command_center/history_pane_services.h"
#include "engine/compare.h"

#include <QPointer>
#include <QScrollArea>

#include <optional>

class QGridLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace korvel {

class HistoryStore;
class Waveform;
class WavPlayer;

// One entry of the History pane in full: header, text, replay with its waveform, facts, the
// comparison with a second engine, and the flag, reveal and copy actions. Made for one entry id;
// a new entry with the same id (a flag) refreshes it and keeps the player and the comparison.
class HistoryDetail : public QScrollArea {
    Q_OBJECT
public:
    HistoryDetail(const HistoryEntry& entry, HistoryStore& history, const HistoryPaneServices& services,
                  QWidget* parent = nullptr);
    ~HistoryDetail() override;

    QUuid entryId() const { return entry_.id; }
    const HistoryEntry& entry() const { return entry_; }
    // The same entry as republished by the store.
    void setEntry(const HistoryEntry& entry);

    // Starts one recognition of the recording with the engine.
    void run(CompareEngine engine, const QString& url);
    // The other engine's text as rich text, the words that differ from the entry's in bold orange.
    QString highlighted(const QString& other) const;

    // The entry's duration as "m:ss".
    QString duration() const;

    std::optional<CompareEngine> engine() const { return engine_; }
    std::optional<QString> comparison() const { return comparison_; }
    bool comparing() const { return comparing_; }
    std::optional<QString> compareError() const { return compareError_; }

    // For tests and the snapshot.
    WavPlayer& player() const { return *player_; }
    QLabel* headerLabel() const { return app_; }
    QLabel* dateLabel() const { return date_; }
    QLabel* factLabel(int row) const;
    QWidget* replayRow() const { return replayRow_; }
    QLabel* noRecordingLabel() const { return noRecording_; }
    QPushButton* playButton() const { return playButton_; }
    Waveform* waveform() const { return waveform_; }
    QWidget* comparisonSection() const { return comparisonSection_; }
    QPushButton* engineButton(CompareEngine engine) const;
    QLabel* comparisonLabel() const { return comparisonText_; }
    QLabel* compareErrorLabel() const { return compareErrorText_; }
    QPushButton* flagButton() const { return flagButton_; }
    QPushButton* revealButton() const { return revealButton_; }
    QPushButton* copyButton() const { return copyButton_; }

    static constexpr const char* noSpeech = "(no speech recognized)";

protected:
    void hideEvent(QHideEvent* event) override;

private:
    static Task<void> awaitComparison(QPointer<HistoryDetail> detail, CompareEngine engine, Task<QString> work);
    void finishComparison(CompareEngine engine, std::optional<QString> text, const QString& error);
    void refresh();
    void refreshPlayer();
    void refreshComparison();
    std::optional<QString> recording() const;

    HistoryEntry entry_;
    HistoryStore& history_;
    HistoryPaneServices services_;
    WavPlayer* player_ = nullptr;
    std::optional<CompareEngine> engine_;
    std::optional<QString> comparison_;
    QString comparisonRich_; // the highlighted text, made once per comparison
    bool comparing_ = false;
    std::optional<QString> compareError_;

    QLabel* app_ = nullptr;
    QLabel* date_ = nullptr;
    QLabel* text_ = nullptr;
    QWidget* replayRow_ = nullptr;
    QPushButton* playButton_ = nullptr;
    Waveform* waveform_ = nullptr;
    QLabel* replayDuration_ = nullptr;
    QLabel* noRecording_ = nullptr;
    QGridLayout* facts_ = nullptr;
    QWidget* comparisonSection_ = nullptr;
    QList<QPushButton*> engineButtons_;
    QWidget* spinner_ = nullptr;
    QLabel* comparisonText_ = nullptr;
    QLabel* comparisonNote_ = nullptr;
    QLabel* compareErrorText_ = nullptr;
    QPushButton* flagButton_ = nullptr;
    QPushButton* revealButton_ = nullptr;
    QPushButton* copyButton_ = nullptr;
};

} // namespace korvel
