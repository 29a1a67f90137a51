#pragma once

#include "command_center/history_pane_services.h"

#include <QUuid>
#include <QWidget>

#include <optional>

class QLabel;
class QListWidget;
class QSplitter;
class QVBoxLayout;

namespace korvel {

class HistoryDetail;
class HistoryStore;

// Every past dictation, newest first, with the chosen one in full beside the list. The pane
// reads the store and writes it only through the flag.
class HistoryPane : public QWidget {
    Q_OBJECT
public:
    explicit HistoryPane(HistoryStore& history, const HistoryPaneServices& services = {}, QWidget* parent = nullptr);

    std::optional<QUuid> selection() const { return selection_; }
    // Selects the entry with this id (or nothing).
    void select(const std::optional<QUuid>& id);

    QListWidget* list() const { return list_; }
    // The detail on show; null while the column shows its placeholder.
    HistoryDetail* detail() const { return detail_; }
    QLabel* placeholder() const { return placeholder_; }
    QLabel* privacyLine() const { return privacy_; }

    static constexpr const char* emptyText = "Dictations will appear here.";
    static constexpr const char* selectText = "Select a dictation.";

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildList();
    void markSelection();
    void showSelection();

    HistoryStore& history_;
    HistoryPaneServices services_;
    std::optional<QUuid> selection_;
    QLabel* privacy_ = nullptr;
    QListWidget* list_ = nullptr;
    QWidget* detailColumn_ = nullptr;
    QVBoxLayout* detailLayout_ = nullptr;
    HistoryDetail* detail_ = nullptr;
    QLabel* placeholder_ = nullptr;
};

} // namespace korvel
