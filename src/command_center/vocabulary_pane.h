#pragma once

#include "command_center/kit/form_pane.h"
#include "engine/vocabulary.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace korvel {

class FormRow;
class FormSection;

// The user's own words: a list of terms to add to, merge into and remove from, and a box that
// shows how a sentence would be typed with them. Every change is saved at once, applied to the
// list as stored at that moment, so terms that command mode added meanwhile are kept.
class VocabularyPane : public FormPane {
    Q_OBJECT
public:
    explicit VocabularyPane(QWidget* parent = nullptr);

    // The add action: merges the fields into the stored list (or appends a new term), saves,
    // empties the fields and puts the cursor in the word field.
    void add();
    // Removes the term with this id from the stored list and saves.
    void remove(const QUuid& id);

    const QList<Vocabulary::Term>& terms() const { return terms_; }

    // The list with the typed word merged in: the first term with the same word in any case takes
    // the new spelling and the union of its phrases sorted by code points, staying in place;
    // otherwise a new term is appended and the list sorted by lower-cased word (stable). The
    // list unchanged when the word is blank.
    static QList<Vocabulary::Term> adding(QList<Vocabulary::Term> terms, const QString& word,
                                          const QString& soundsLike);
    // The typed text cut at commas, each piece trimmed of spaces and tabs, blanks dropped.
    static QStringList soundsLikePhrases(const QString& text);
    // Spaces and tabs trimmed from both ends; line breaks stay.
    static QString trimmed(const QString& text);

    QLineEdit* wordField() const { return word_; }
    QLineEdit* soundsLikeField() const { return soundsLike_; }
    QPushButton* addButton() const { return addButton_; }
    QLineEdit* tryField() const { return try_; }
    FormRow* typedAsRow() const { return typedAs_; }
    FormSection* termsSection() const { return termsSection_; }
    // The remove button of the term's row; null when it has none.
    QToolButton* removeButton(const QUuid& id) const;

private:
    void rebuildTerms();
    void refreshTry();
    void save(QList<Vocabulary::Term> terms);

    QList<Vocabulary::Term> terms_;
    QLineEdit* word_ = nullptr;
    QLineEdit* soundsLike_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QVBoxLayout* termsHolder_ = nullptr;
    FormSection* termsSection_ = nullptr;
    QLineEdit* try_ = nullptr;
    FormRow* typedAs_ = nullptr;
};

} // namespace korvel
