// Rendering through a cache, as the live loop does on every pass, must give exactly the full
// rendering: word streams are generated from a pool rich in commands that reach back into the
// text (deletions, selections, replacements, undo), sentence ends, numbers and vocabulary, and
// every growing prefix is rendered both ways.
#include "commands/voice_commands.h"
#include "engine/vocabulary.h"
#include "engine/word_hashes.h"
#include "tests/support/voice_commands_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace korvel {
namespace {

using VoiceCommands::Rendered;
using VoiceCommands::RenderCache;
using VoiceCommands::StartCase;

// Phrases the streams are made of; a phrase is one or more words.
const QStringList pool{
    "I", "like", "apples", "pears.", "Sarah", "said", "the", "period", "of", "time.", "Hello,", "world.",
    "new line", "new paragraph", "scratch that", "delete that", "delete last word", "delete apples",
    "delete the word pears", "undo that", "undo", "select that", "select all", "Select apples.",
    "Select apples. Oranges.", "Replace apples with plums.", "press enter", "comma", "period", "question mark",
    "full stop", "twenty", "five", "one", "oh", "point", "page", "percent", "dollars", "nineteen eighty four.",
    "Page one.", "It costs twenty five dollars.", "cooper netties", "Kubernetes.", "chromebooks'", "web three",
    "café", "naïve.", "👍🏽", "cafe\u0301.", "Rewrite that as a poem", "Open Safari.", "Next tab.", "Stop dictation.",
    "OK?", "Really!", "Done.", "and", "then", "we", "go.", "it", "Paris.",
};

QStringList stream(std::mt19937& random, int phrases)
{
    QStringList words;
    std::uniform_int_distribution<qsizetype> pick(0, pool.size() - 1);
    for (int k = 0; k < phrases; ++k)
        words += pool[pick(random)].split(u' ');
    return words;
}

struct Context {
    bool leadingSpace;
    StartCase startCase;
    bool afterSelection;
    bool inlineInsert;
};

class RenderCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.apps = {{"safari", QUrl("file:///apps/safari")}};
        Vocabulary::save({Vocabulary::Term::make("Kubernetes", {"cooper netties"}), Vocabulary::Term::make("Chromebook"),
                          Vocabulary::Term::make("Web3", {"web three"})},
                         Vocabulary::SaveOrigin::user);
    }
    void TearDown() override { Vocabulary::save({}, Vocabulary::SaveOrigin::user); }

    // Renders every prefix of `words` through one cache, as the committed words grow pass by
    // pass, and now and then revises a recent word as a later hypothesis may, or an early one.
    // The same prefixes go through a second cache the way the live loop gives them: after the
    // words of an earlier segment, in a list that grows in place, checked by its running hashes.
    // Each result is held across the next pass, which must leave it as it was, and what the
    // cache says two results share they do share.
    void compareGrowing(QStringList words, const Context& c, std::mt19937& random)
    {
        RenderCache cache, hashedCache;
        const QStringList before = stream(random, 2);
        QStringList list = before;
        WordHashes hashes;
        hashes.update(list, 0);
        std::optional<Rendered> held, heldFull;
        std::uniform_int_distribution<int> chance(0, 9);
        for (qsizetype n = 0; n <= words.size(); ++n) {
            if (n > 2 && chance(random) == 0) {
                const qsizetype at = chance(random) == 0 ? chance(random) % (n - 1) : n - 1 - chance(random) % 3;
                QString& revised = words[at];
                revised = revised.endsWith(u'.') ? revised.chopped(1) : revised + u'.';
            }
            const QStringList shown = words.mid(0, n);
            const Rendered full = VoiceCommands::render(fixture.lookups, settings, shown, c.leadingSpace, c.startCase,
                                                        c.afterSelection, c.inlineInsert);
            const Rendered cached = VoiceCommands::render(fixture.lookups, settings, shown, c.leadingSpace,
                                                          c.startCase, c.afterSelection, c.inlineInsert, cache);
            ASSERT_EQ(cached, full) << "words: " << shown.join(u' ').toStdString();

            qsizetype unchanged = before.size();
            while (unchanged < list.size() && unchanged - before.size() < shown.size() &&
                   list[unchanged] == shown[unchanged - before.size()])
                ++unchanged;
            list.resize(unchanged);
            list += shown.mid(unchanged - before.size());
            hashes.update(list, unchanged);
            const Rendered hashed =
                VoiceCommands::render(fixture.lookups, settings, list, before.size(), hashes, c.leadingSpace,
                                      c.startCase, c.afterSelection, c.inlineInsert, hashedCache);
            ASSERT_EQ(hashed, full) << "words: " << shown.join(u' ').toStdString();
            if (held) {
                ASSERT_EQ(*held, *heldFull) << "a held result changed under the next pass";
                const qsizetype kept = hashedCache.keptFromLast();
                ASSERT_LE(kept, std::min(held->text.size(), hashed.text.size()));
                ASSERT_EQ(held->text.first(kept), hashed.text.first(kept));
            }
            held = hashed;
            heldFull = full;
        }
    }

    testing::VoiceCommandsFixture fixture;
    VoiceCommands::RenderSettings settings;
};

TEST_F(RenderCacheTest, GivesTheFullRenderingOfEveryGrowingList)
{
    std::mt19937 random(29);
    const Context contexts[] = {
        {false, StartCase::keep, false, false},
        {true, StartCase::lowercase, false, false},
        {false, StartCase::capitalize, true, true},
    };
    for (int round = 0; round < 16; ++round) {
        settings.lowercaseSentenceStarts = round % 4 == 1;
        settings.writeNumbersAsDigits = round % 4 != 2;
        const Context& c = contexts[round % 3];
        SCOPED_TRACE(round);
        compareGrowing(stream(random, 40), c, random);
        if (HasFatalFailure())
            return;
    }
}

// The cache notices what changed under it: another context, a switch, the vocabulary, or a
// different list altogether.
TEST_F(RenderCacheTest, StartsAfreshWhenItsInputsChange)
{
    const QStringList words = QString("Page one. It was twenty five. We like cooper netties. Then we go. Done.").split(' ');
    RenderCache cache;
    auto both = [&](const QStringList& list, bool leadingSpace) {
        const Rendered full =
            VoiceCommands::render(fixture.lookups, settings, list, leadingSpace, StartCase::keep, false, false);
        EXPECT_EQ(VoiceCommands::render(fixture.lookups, settings, list, leadingSpace, StartCase::keep, false, false,
                                        cache),
                  full)
            << list.join(' ').toStdString();
    };
    both(words, false);
    both(words, true);
    settings.writeNumbersAsDigits = false;
    both(words, true);
    settings.writeNumbersAsDigits = true;
    Vocabulary::save({Vocabulary::Term::make("Netties")}, Vocabulary::SaveOrigin::user);
    both(words, true);
    both(QString("Select that. Delete it. Done.").split(' '), true);
    both(words.mid(0, 5), true);
}

} // namespace
} // namespace korvel
