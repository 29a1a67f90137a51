#pragma once

#include <QList>
#include <QString>

namespace korvel::CommandsReference {

// One spoken command: the phrase as said (lower case, "…" where the user says something of their
// own, " / " between alternatives) and what it does.
struct Item {
    QString say;
    QString does;
};

struct Group {
    QString name;
    QList<Item> items;
};

// The four groups of the reference, built once.
const QList<Group>& groups();

// The groups with only the rows that pass the search, in table order; a group without passing
// rows is left out. The search is trimmed of spaces and tabs and lower-cased; a row passes when
// its phrase contains it or its explanation, lower-cased, does.
QList<Group> filtered(const QString& query);

// The note shown under the table whatever the search.
QString closingNote();

} // namespace korvel::CommandsReference
