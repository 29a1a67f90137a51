/*
 * Edits the user's vocabulary. A form adds a word with optional sounds-like phrases, a section
 * lists each term with a remove button, and a try field shows a sentence after Vocabulary::apply.
 * Every change reloads the stored list, changes it (through adding or a removeIf) and saves it. It
 * then rebuilds the term section and the try result from terms_, the in-memory copy. The term
 * section is replaced as a whole on each save rather than updated row by row.
 */
#include "command_center/vocabulary_pane.h"

#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "command_center/kit/form_row.h"
#include "command_center/kit/form_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace korvel {

using Vocabulary::Term;

namespace {

// Ascending by Unicode code points (UTF-16 order differs above the surrogates).
bool codePointsLess(const QString& a, const QString& b)
{
    // Comparing UCS-4 lists puts a character above U+FFFF after U+E000–U+FFFF, where comparing
    // UTF-16 units would put its surrogates first.
    const QList<uint> left = a.toUcs4();
    const QList<uint> right = b.toUcs4();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

QLabel* secondaryLabel(const QString& text, const QFont& font)
{
    auto* label = new QLabel(text);
    label->setFont(font);
    label->setProperty("role", "secondary");
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QIcon minusCircle(const QColor& color)
{
    // Painted at twice the size with a device pixel ratio of 2, so the 18-pixel icon stays sharp
    // on dense screens; the coordinates below are in the 18×18 logical space.
    const qreal ratio = 2;
    QPixmap pixmap(QSize(18, 18) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.4));
    // A 14-pixel circle inset by 2, then a round-capped bar across its middle at y = 9.
    painter.drawEllipse(QRectF(2, 2, 14, 14));
    painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(6, 9), QPointF(12, 9));
    return QIcon(pixmap);
}

FormRow* fieldRow(const QString& label, QLineEdit* field)
{
    auto* row = new FormRow(label);
    field->setMinimumWidth(220);
    field->setFont(CenterFonts::body());
    row->setContent(field);
    row->setStretch(2, 3);
    return row;
}

} // namespace

VocabularyPane::VocabularyPane(QWidget* parent)
    : FormPane(QStringLiteral("Vocabulary"), parent), terms_(Vocabulary::load())
{
    auto* explanation = secondaryLabel(
        QStringLiteral("Names, jargon and product names the model gets wrong. Dictated words that sound close are "
                       "typed your way, live and on release, and AI cleanup is told the spellings."),
        CenterFonts::body());
    explanation->setContentsMargins(14, 11, 14, 11);
    addSection()->addRow(explanation);

    FormSection* adder = addSection(QStringLiteral("Add a word"));
    word_ = new QLineEdit;
    word_->setPlaceholderText(QStringLiteral("Tamsa"));
    adder->addRow(fieldRow(QStringLiteral("Word, as it should be typed"), word_));
    soundsLike_ = new QLineEdit;
    soundsLike_->setPlaceholderText(QStringLiteral("Tamza, tam sa"));
    adder->addRow(fieldRow(QStringLiteral("Sounds like (optional, comma separated)"), soundsLike_));
    auto* hintRow = new QWidget;
    auto* hintLayout = new QHBoxLayout(hintRow);
    hintLayout->setContentsMargins(14, 9, 14, 9);
    hintLayout->addWidget(secondaryLabel(QStringLiteral("Near misses like “Tamza” are caught without this. Add what "
                                                        "the model types when it's further off."),
                                         CenterFonts::caption()),
                          1);
    addButton_ = new QPushButton(QStringLiteral("Add"));
    addButton_->setDefault(true);
    // Disabled until the word field holds something besides spaces and tabs; the textChanged
    // lambda below keeps this in step.
    addButton_->setEnabled(false);
    hintLayout->addWidget(addButton_, 0, Qt::AlignVCenter);
    adder->addRow(hintRow);
    connect(addButton_, &QPushButton::clicked, this, &VocabularyPane::add);
    // Return in either field is the pane's default action.
    connect(word_, &QLineEdit::returnPressed, this, &VocabularyPane::add);
    connect(soundsLike_, &QLineEdit::returnPressed, this, &VocabularyPane::add);
    // This uses the pane's own trimmed, the same test add() applies, so the button is enabled
    // exactly when add() would act.
    connect(word_, &QLineEdit::textChanged, this,
            [this](const QString& text) { addButton_->setEnabled(!trimmed(text).isEmpty()); });

    // The holder sits between "Add a word" and "Try it", so rebuildTerms can swap the term section
    // in at that place.
    auto* holder = new QWidget;
    termsHolder_ = new QVBoxLayout(holder);
    termsHolder_->setContentsMargins(0, 0, 0, 0);
    addWidget(holder);

    FormSection* trySection = addSection(QStringLiteral("Try it"));
    try_ = new QLineEdit;
    try_->setPlaceholderText(QStringLiteral("Send it to tamza tomorrow"));
    // One row of the card, so the hidden result leaves no hairline behind.
    auto* tryBox = new QWidget;
    auto* tryLayout = new QVBoxLayout(tryBox);
    tryLayout->setContentsMargins(0, 0, 0, 0);
    tryLayout->setSpacing(0);
    tryLayout->addWidget(fieldRow(QStringLiteral("Type a sentence as the model might hear it"), try_));
    typedAs_ = new FormRow(QStringLiteral("Typed as"));
    typedAs_->setStretch(1, 3);
    // Lets the user select and copy the corrected sentence.
    typedAs_->valueLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    tryLayout->addWidget(typedAs_);
    trySection->addRow(tryBox);
    connect(try_, &QLineEdit::textChanged, this, &VocabularyPane::refreshTry);

    // Both need try_ and typedAs_, so they run only after those exist.
    rebuildTerms();
    refreshTry();
}

// Only spaces and tabs count as blank, so "\t Tamsa  " gives "Tamsa", while a newline at either
// end stays.
QString VocabularyPane::trimmed(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// Splits on commas and drops empty pieces: "Tamza, , tam sa," gives [Tamza, tam sa].
QStringList VocabularyPane::soundsLikePhrases(const QString& text)
{
    QStringList phrases;
    for (const QString& piece : text.split(u',')) {
        const QString phrase = trimmed(piece);
        if (!phrase.isEmpty())
            phrases.append(phrase);
    }
    return phrases;
}

// Returns a changed copy. A word matching an existing term case-insensitively replaces that term's
// spelling and merges the phrases, and the term keeps its place. Otherwise a new term is appended
// and the whole list is sorted again.
QList<Term> VocabularyPane::adding(QList<Term> terms, const QString& word, const QString& soundsLike)
{
    const QString w = trimmed(word);
    if (w.isEmpty())
        return terms;
    const QStringList phrases = soundsLikePhrases(soundsLike);
    const QString lowered = w.toLower();
    for (Term& term : terms) {
        if (term.word.toLower() != lowered)
            continue;
        term.word = w;
        QStringList merged = term.soundsLike + phrases;
        // Sorting first lets std::unique drop every exact duplicate: [b, a] plus [a] becomes [a,
        // b]. Phrases that differ only in case both stay.
        std::sort(merged.begin(), merged.end(), codePointsLess);
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        term.soundsLike = merged;
        return terms;
    }
    terms.append(Term::make(w, phrases));
    // The stable sort keeps terms with equal lowercased words in their current order.
    std::stable_sort(terms.begin(), terms.end(),
                     [](const Term& a, const Term& b) { return codePointsLess(a.word.toLower(), b.word.toLower()); });
    return terms;
}

void VocabularyPane::add()
{
    // Same test as the Add button's enabling, so Return in a blank word field does nothing.
    if (trimmed(word_->text()).isEmpty())
        return;
    // The stored list, not the one read when the pane opened: command mode may have added to it.
    save(adding(Vocabulary::load(), word_->text(), soundsLike_->text()));
    // Clearing the word field fires textChanged, which disables Add again.
    word_->clear();
    soundsLike_->clear();
    word_->setFocus();
}

void VocabularyPane::remove(const QUuid& id)
{
    // Reloads the stored list as add() does; an id that is no longer there leaves the list
    // unchanged, and it is still saved.
    QList<Term> terms = Vocabulary::load();
    terms.removeIf([&](const Term& term) { return term.id == id; });
    save(std::move(terms));
}

void VocabularyPane::save(QList<Term> terms)
{
    Vocabulary::save(terms, Vocabulary::SaveOrigin::user);
    // terms_ is replaced only after the save call, so the list and the Try result follow what was
    // just handed to the store.
    terms_ = std::move(terms);
    rebuildTerms();
    refreshTry();
}

void VocabularyPane::rebuildTerms()
{
    if (termsSection_) {
        // Later, not now: the remove button whose click led here lives in it.
        termsSection_->hide();
        // The old section is taken out of the layout at once so the new one takes its place now,
        // while deletion waits for the event loop.
        termsHolder_->removeWidget(termsSection_);
        termsSection_->deleteLater();
    }
    const QString header = terms_.isEmpty() ? QStringLiteral("Your words")
                                            : QStringLiteral("Your words (%1)").arg(terms_.size());
    termsSection_ = new FormSection(header);
    termsHolder_->addWidget(termsSection_);
    // With no terms there are no remove buttons, so removeButton returns null for any id.
    if (terms_.isEmpty()) {
        auto* empty = secondaryLabel(QStringLiteral("No words yet."), CenterFonts::body());
        empty->setContentsMargins(14, 11, 14, 11);
        termsSection_->addRow(empty);
        return;
    }
    // One icon in the palette's secondary text colour, shared by every row.
    const QIcon icon = minusCircle(CenterPalette::of(this).secondaryText);
    for (const Term& term : terms_) {
        auto* row = new FormRow(term.word);
        row->setTitleFont(CenterFonts::bodyMedium());
        if (!term.soundsLike.isEmpty())
            row->setDetail(QStringLiteral("Sounds like ") + term.soundsLike.join(QStringLiteral(", ")));
        auto* button = new QToolButton;
        button->setAutoRaise(true);
        button->setIcon(icon);
        button->setIconSize(QSize(18, 18));
        button->setToolTip(QStringLiteral("Remove ") + term.word);
        button->setAccessibleName(QStringLiteral("Remove ") + term.word);
        // removeButton finds this button again through the id stored here.
        button->setProperty("termId", term.id);
        button->setCursor(Qt::PointingHandCursor);
        // The id is copied into the lambda, so a click removes by id rather than through a
        // reference into terms_, which save replaces.
        const QUuid id = term.id;
        connect(button, &QToolButton::clicked, this, [this, id] { remove(id); });
        row->setContent(button);
        termsSection_->addRow(row);
    }
}

QToolButton* VocabularyPane::removeButton(const QUuid& id) const
{
    // There is no section before rebuildTerms first runs.
    if (!termsSection_)
        return nullptr;
    // Only the current section is searched; a section waiting for deletion is no longer
    // termsSection_, so its buttons are not found.
    for (QToolButton* button : termsSection_->findChildren<QToolButton*>())
        if (button->property("termId").toUuid() == id)
            return button;
    return nullptr;
}

void VocabularyPane::refreshTry()
{
    const QString text = try_->text();
    // While the field is empty the result is hidden and cleared; otherwise it shows the text after
    // Vocabulary::apply with the current terms_.
    typedAs_->setVisible(!text.isEmpty());
    typedAs_->setValue(text.isEmpty() ? QString() : Vocabulary::apply(text, terms_));
}

} // namespace korvel
