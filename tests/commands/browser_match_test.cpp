#include "commands/browser_control.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(BrowserMatch, BestMatch)
{
    struct C {
        const char* query;
        QStringList candidates;
        std::optional<int> expected;
    };
    const std::vector<C> cases = {
        {"budget", {"Inbox", "Q3 Budget - Google Sheets"}, 1},
        {"mail", {"Calendar", "Gmail"}, 1},                          // inside the run-together words
        {"budget report", {"Budget 2024", "Weather"}, 0},            // one of two words is enough
        {"budget sales report", {"Budget 2024", "Weather"}, std::nullopt}, // one of three is not
        {"?!.", {"Anything"}, std::nullopt},
        {"", {"Anything"}, std::nullopt},
        {"news", {"World news today", "News"}, 1},                   // equal scores: the shorter
        {"news", {"News", "news"}, 0},                               // equal lengths: the earlier
        {"work mail", {"Work", "Work Gmail"}, 1},                    // the higher score wins first
        {"Straße", {"Karte der STRASSE", "straße 5"}, 1},
        {"x", {}, std::nullopt},
        {"cafe\u0301", {"Café Menu", "Cafe"}, 0},                      // one character, composed
        {"résumé", {"Resume", "My Re\u0301sume\u0301 - Docs"}, 1},
    };
    for (const C& c : cases)
        EXPECT_EQ(BrowserControl::bestMatch(c.query, c.candidates), c.expected) << c.query;
}

} // namespace
} // namespace korvel
