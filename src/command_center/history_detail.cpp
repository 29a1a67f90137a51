/*
 * Shows one history entry in a scrollable column and lets the user replay, compare, flag, reveal
 * and copy it. The constructor builds every widget once; refresh() fills them from entry_ and runs
 * again whenever setEntry brings a republished copy. Playback state flows from WavPlayer::changed
 * into refreshPlayer. A comparison goes from run() through the awaitComparison coroutine on the
 * executor to finishComparison, which stores the result and redraws through refreshComparison. The
 * recording's location is asked of the store each time through recording(), and whether it exists
 * decides which rows show.
 */
#include "command_center/history_detail.h"

#include "app/history_store.h"
#include "command_center/history_pane_symbols.h"
#include "command_center/history_pane_texts.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "command_center/waveform.h"
#include "command_center/wav_player.h"
#include "command_center/word_diff.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace korvel {

namespace {

// Makes a word-wrapped label with no parent. It becomes owned by the widget its layout is
// installed on once added.
QLabel* label(const QString& text, const QFont& font, bool secondary = false)
{
    auto* line = new QLabel(text);
    line->setFont(font);
    line->setWordWrap(true);
    if (secondary)
        line->setProperty("role", "secondary");
    return line;
}

// The center title font resized to a fixed 17 px and set to demibold, used only for the app name
// heading.
QFont title2()
{
    QFont font = CenterFonts::title();
    font.setPixelSize(17);
    font.setWeight(QFont::DemiBold);
    return font;
}

// QColor::name() gives "#rrggbb", so a colour of #ff8000 yields "color: #ff8000;" and any alpha is
// dropped.
QString colourStyle(const QColor& colour)
{
    return QStringLiteral("color: %1;").arg(colour.name());
}

} // namespace

HistoryDetail::HistoryDetail(const HistoryEntry& entry, HistoryStore& history, const HistoryPaneServices& services,
                             QWidget* parent)
    : QScrollArea(parent), entry_(entry), history_(history), services_(services.resolved())
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The output and executor are dereferenced here, so the resolved services must carry both. The
    // player is a child of this detail and is deleted with it.
    player_ = new WavPlayer(*services_.output, *services_.executor, this);

    auto* content = new QWidget;
    content->setObjectName("paneContent");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    // Header.
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    // Header labels start empty; refresh() at the end of the constructor fills them.
    app_ = label(QString(), title2());
    date_ = label(QString(), CenterFonts::body(), true);
    header->addWidget(app_);
    header->addWidget(date_);
    column->addLayout(header);

    text_ = label(QString(), CenterFonts::body());
    // Plain text format keeps dictated characters such as "<" literal, and the text stays
    // selectable for copying.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setTextFormat(Qt::PlainText);
    column->addWidget(text_);

    // Replay row, or the line saying there is nothing to replay.
    replayRow_ = new QWidget;
    auto* replay = new QHBoxLayout(replayRow_);
    replay->setContentsMargins(0, 0, 0, 0);
    replay->setSpacing(10);
    playButton_ = new QPushButton;
    playButton_->setFlat(true);
    // Room for the 16 px icon that refreshPlayer draws, plus 12 px around it.
    playButton_->setFixedWidth(16 + 12);
    playButton_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    replay->addWidget(playButton_);
    waveform_ = new Waveform(*services_.executor);
    replay->addWidget(waveform_);
    replayDuration_ = label(QString(), CenterFonts::caption(), true);
    // Wrapping is turned off so the duration stays on one line beside the waveform.
    replayDuration_->setWordWrap(false);
    replay->addWidget(replayDuration_);
    replay->addStretch(1);
    column->addWidget(replayRow_);
    // The replay row and this line are both in the column; refresh() shows exactly one of them,
    // depending on whether a recording exists.
    noRecording_ = label(QStringLiteral("No recording saved for this dictation."), CenterFonts::callout(), true);
    column->addWidget(noRecording_);
    connect(playButton_, &QPushButton::clicked, this, [this] {
        // The recording is looked up at click time, so a recording that has gone since the last
        // refresh makes the click do nothing.
        if (const auto url = recording())
            player_->toggle(*url);
    });
    connect(player_, &WavPlayer::changed, this, &HistoryDetail::refreshPlayer);

    // Facts.
    facts_ = new QGridLayout;
    facts_->setHorizontalSpacing(16);
    facts_->setVerticalSpacing(4);
    // Values sit in column 1 of rows 0 to 2. factLabel(row) finds them by grid position, so
    // refresh() depends on this order: Mode, Words, Model.
    const QStringList names{QStringLiteral("Mode"), QStringLiteral("Words"), QStringLiteral("Model")};
    for (int row = 0; row < names.size(); ++row) {
        facts_->addWidget(label(names[row], CenterFonts::callout(), true), row, 0);
        auto* value = label(QString(), CenterFonts::callout());
        facts_->addWidget(value, row, 1);
    }
    // The empty stretching third column keeps names and values packed to the left.
    facts_->setColumnStretch(2, 1);
    column->addLayout(facts_);

    // Comparison.
    comparisonSection_ = new QWidget;
    auto* comparison = new QVBoxLayout(comparisonSection_);
    comparison->setContentsMargins(0, 0, 0, 0);
    comparison->setSpacing(8);
    comparison->addWidget(label(QStringLiteral("Re-run this recording with"), CenterFonts::headline()));
    auto* engines = new QHBoxLayout;
    engines->setSpacing(8);
    // Buttons are appended in the same order as services_.engines; engineButton() maps an engine
    // to its button by that shared index.
    for (CompareEngine engine : services_.engines) {
        auto* button = new QPushButton(compareEngineTitle(engine));
        button->setToolTip(compareEngineHelp(engine));
        connect(button, &QPushButton::clicked, this, [this, engine] {
            if (const auto url = recording())
                run(engine, *url);
        });
        engineButtons_.append(button);
        engines->addWidget(button);
    }
    auto* spinner = new QProgressBar;
    // A 0..0 range makes QProgressBar show an indefinite busy bar, which stands in for a spinner.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 6);
    spinner_ = spinner;
    engines->addWidget(spinner_);
    engines->addStretch(1);
    comparison->addLayout(engines);
    comparisonText_ = label(QString(), CenterFonts::body());
    // Rich text because highlighted() builds HTML; the words in it are escaped there.
    comparisonText_->setTextFormat(Qt::RichText);
    comparisonText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    comparison->addWidget(comparisonText_);
    comparisonNote_ =
        label(QStringLiteral("Words that differ from what was typed are highlighted."), CenterFonts::caption(), true);
    comparison->addWidget(comparisonNote_);
    compareErrorText_ = label(QString(), CenterFonts::callout());
    // Plain text so that exception messages placed in the error are never read as markup.
    compareErrorText_->setTextFormat(Qt::PlainText);
    comparison->addWidget(compareErrorText_);
    column->addWidget(comparisonSection_);

    // Actions.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    flagButton_ = new QPushButton;
    revealButton_ = new QPushButton(QStringLiteral("Show in Folder"));
    copyButton_ = new QPushButton(QStringLiteral("Copy Text"));
    actions->addWidget(flagButton_);
    actions->addWidget(revealButton_);
    actions->addWidget(copyButton_);
    actions->addStretch(1);
    column->addLayout(actions);
    revealProblem_ = label(QString(), CenterFonts::caption(), true);
    revealProblem_->setTextFormat(Qt::PlainText);
    revealProblem_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The palette colour is read once here. The comparison error instead re-reads it on every
    // refresh.
    revealProblem_->setStyleSheet(colourStyle(CenterPalette::of(this).orange));
    revealProblem_->hide();
    column->addWidget(revealProblem_);
    column->addStretch(1);
    // The button text does not change here; it follows the flag only when the store's updated
    // entry comes back through setEntry.
    connect(flagButton_, &QPushButton::clicked, this, [this] { history_.toggleFlag(entry_.id); });
    connect(revealButton_, &QPushButton::clicked, this, [this] {
        if (const auto url = recording()) {
            const bool shown = services_.reveal->reveal(*url);
            // Nothing else on screen would say that the click went nowhere.
            revealProblem_->setText(shown ? QString() : QStringLiteral("No file manager answered. The recording is ") + *url);
            revealProblem_->setVisible(!shown);
        }
    });
    // Copies the entry's typed text, not any comparison text.
    connect(copyButton_, &QPushButton::clicked, this, [this] { services_.clipboard->setText(entry_.text); });

    setWidget(content);
    // Both refreshes run after setWidget so the first paint already has every row's visibility
    // set.
    refresh();
    refreshComparison();
}

// Stops playback explicitly before Qt deletes the child player along with this widget.
HistoryDetail::~HistoryDetail() { player_->stop(); }

// Only the displayed fields are redrawn. The player, the comparison and its highlighted text, made
// against the old text, are kept.
void HistoryDetail::setEntry(const HistoryEntry& entry)
{
    entry_ = entry;
    refresh();
}

QString HistoryDetail::duration() const { return HistoryTexts::duration(entry_.duration); }

// Returns nullptr for any row or cell without a label; refresh() calls it only for rows 0 to 2,
// which the constructor fills.
QLabel* HistoryDetail::factLabel(int row) const
{
    QLayoutItem* item = facts_->itemAtPosition(row, 1);
    return item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
}

// Returns nullptr for an engine not in services_.engines. QList::value also gives nullptr if the
// index were past the button list.
QPushButton* HistoryDetail::engineButton(CompareEngine engine) const
{
    for (std::size_t i = 0; i < services_.engines.size(); ++i)
        if (services_.engines[i] == engine)
            return engineButtons_.value(int(i));
    return nullptr;
}

// std::nullopt means the store has no recording for this entry. The replay row, comparison section
// and reveal button all hang on this.
std::optional<QString> HistoryDetail::recording() const { return history_.wavUrl(entry_); }

void HistoryDetail::refresh()
{
    const CenterPalette& palette = CenterPalette::of(this);
    app_->setText(entry_.app);
    // Date and duration joined by a middle dot, e.g. "<date> · 1:05".
    date_->setText(HistoryTexts::mediumDate(entry_.date) + QStringLiteral(" \u00B7 ") + duration());
    text_->setText(entry_.text);
    factLabel(0)->setText(HistoryTexts::modeLine(entry_));
    factLabel(1)->setText(QString::number(HistoryTexts::wordCount(entry_.text)));
    // The model line is the same text for every entry.
    factLabel(2)->setText(QStringLiteral("Parakeet TDT v2"));

    const std::optional<QString> url = recording();
    replayRow_->setVisible(url.has_value());
    noRecording_->setVisible(!url);
    comparisonSection_->setVisible(url.has_value());
    revealButton_->setVisible(url.has_value());
    // The waveform gets a new source only when there is a recording. Otherwise it keeps the old
    // one, hidden along with its row.
    if (url)
        waveform_->setUrl(*url);
    replayDuration_->setText(duration());

    flagButton_->setText(entry_.flagged ? QStringLiteral("Marked as Wrong") : QStringLiteral("Mark as Wrong"));
    flagButton_->setStyleSheet(entry_.flagged ? colourStyle(palette.orange) : QString());
    // Redraws the play button too, since the palette or the player state may have changed since
    // the last draw.
    refreshPlayer();
}

void HistoryDetail::refreshPlayer()
{
    const CenterPalette& palette = CenterPalette::of(this);
    const bool playing = player_->isPlaying();
    playButton_->setIcon(
        HistorySymbols::icon(playing ? HistorySymbols::Kind::pause : HistorySymbols::Kind::play, palette.text, 16));
    playButton_->setAccessibleName(playing ? QStringLiteral("Pause") : QStringLiteral("Play recording"));
    playButton_->setToolTip(playButton_->accessibleName());
    waveform_->setProgress(player_->progress());
}

void HistoryDetail::refreshComparison()
{
    // Engine buttons stay disabled while a comparison runs, so the UI starts at most one at a
    // time.
    for (QPushButton* button : engineButtons_)
        button->setEnabled(!comparing_);
    spinner_->setVisible(comparing_);
    // An earlier comparison stays on screen while a new one runs, because run() clears only the
    // error.
    const bool shown = engine_ && comparison_;
    comparisonText_->setVisible(shown);
    comparisonNote_->setVisible(shown);
    if (shown)
        comparisonText_->setText(comparisonRich_);
    compareErrorText_->setVisible(compareError_.has_value());
    compareErrorText_->setText(compareError_.value_or(QString()));
    compareErrorText_->setStyleSheet(colourStyle(CenterPalette::of(this).orange));
}

// Marks the run as busy and redraws before spawning, so the buttons are disabled at once.
// services_.transcribe is called here to create the task, which then runs on the executor.
void HistoryDetail::run(CompareEngine engine, const QString& url)
{
    comparing_ = true;
    compareError_.reset();
    refreshComparison();
    spawn(awaitComparison(QPointer<HistoryDetail>(this), engine, services_.transcribe(url, engine)),
          *services_.executor);
}

// Static and given a QPointer instead of using this, so it never touches a deleted detail after
// the await. On a throw, text stays empty and error holds the message.
Task<void> HistoryDetail::awaitComparison(QPointer<HistoryDetail> detail, CompareEngine engine, Task<QString> work)
{
    std::optional<QString> text;
    QString error;
    try {
        text = co_await std::move(work);
    } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what());
    } catch (...) {
        error = QStringLiteral("An unknown error occurred.");
    }
    // The detail may have gone while the engine worked: then the result goes unseen.
    if (detail)
        detail->finishComparison(engine, std::move(text), error);
}

// On success it replaces the engine, the text and its highlighted form. On failure it sets only
// the error and leaves an earlier comparison as it was. Either way it clears the busy state.
void HistoryDetail::finishComparison(CompareEngine engine, std::optional<QString> text, const QString& error)
{
    if (text) {
        engine_ = engine;
        // A result of only whitespace, such as "  \n", trims to empty and is shown as the noSpeech
        // text instead.
        comparison_ = text->trimmed().isEmpty() ? QString::fromLatin1(noSpeech) : *text;
        // Built once here and not on each refresh. The engine title is escaped because the label
        // renders HTML.
        comparisonRich_ = QStringLiteral("<b>") + compareEngineTitle(engine).toHtmlEscaped() + QStringLiteral(": </b>") +
                          highlighted(*comparison_);
    } else {
        compareError_ = compareEngineTitle(engine) + QStringLiteral(" couldn't transcribe this: ") + error;
    }
    comparing_ = false;
    refreshComparison();
}

// Joins the diff's words with single spaces and wraps each changed one in a bold orange span.
// Escaping comes before the newline replacement so the inserted <br> survives. Example: items
// ("a", unchanged) and ("b<c", changed) give "a <span …>b&lt;c</span>".
QString HistoryDetail::highlighted(const QString& other) const
{
    const QString orange = CenterPalette::of(this).orange.name();
    QString rich;
    bool first = true;
    for (const DiffItem& item : diffWords(entry_.text, other)) {
        const QString piece = (first ? QString() : QStringLiteral(" ")) +
                              item.word.toHtmlEscaped().replace(QChar(u'\n'), QStringLiteral("<br>"));
        first = false;
        if (item.changed)
            rich += QStringLiteral("<span style=\"color:%1; font-weight:600;\">").arg(orange) + piece +
                    QStringLiteral("</span>");
        else
            rich += piece;
    }
    return rich;
}

void HistoryDetail::hideEvent(QHideEvent* event)
{
    // Leaving the entry or the pane, or closing the window, ends playback; minimising does not.
    if (!event->spontaneous())
        player_->stop();
    QScrollArea::hideEvent(event);
}

} // namespace korvel
