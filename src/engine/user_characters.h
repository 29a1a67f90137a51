#pragma once

#include <QString>
#include <QStringView>

#include <vector>

// The user-perceived characters of a text (extended grapheme clusters), as the fields' BackSpace
// and arrow keys count them.
namespace korvel::UserCharacters {

// All of them, in order.
std::vector<QString> split(QStringView text);

// The last `count` of them, in order (all of them when there are fewer). They are found from the
// end: only about as much of the text is read as they take, however long the text before them.
std::vector<QString> last(QStringView text, qsizetype count);

} // namespace korvel::UserCharacters
