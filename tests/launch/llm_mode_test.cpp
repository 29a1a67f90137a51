#include "platform/user_defaults.h"
#include "tests/support/run_korvel.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_text_model.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace korvel {
namespace {

// "--llm" end to end on a tiny model in a temporary hub cache, offline: the cached snapshot is
// used as it is (no download lines), the prompt is cached once, and the request runs twice.
TEST(LlmModeTest, CleansUpAndRewritesOnACachedTinyModel)
{
    const QString cache = testing::makeTempDir("hub-llm");
    testing::placeInHubCache(testing::tinyTextModel({"--variant", "stopper"}), cache.toStdString(), "test/stopper");
    UserDefaults::standard().set("llmModel", QString("test/stopper"));
    QProcessEnvironment env;
    env.insert("HF_HUB_CACHE", cache);
    env.insert("HF_HUB_OFFLINE", "1");

    for (const QStringList& arguments : {QStringList{"--llm", "um hello there"}, QStringList{"--llm", "some text", "shorter"}}) {
        const testing::KorvelRun run = testing::runKorvel(arguments, env);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out, "\n\n"); // the stopper model's empty answer, printed twice
        EXPECT_FALSE(run.err.contains("download"));
        EXPECT_TRUE(QRegularExpression("^\nloaded in \\d+\\.\\ds\nprompt cached in \\d+\\.\\d\\ds\n"
                                       "took \\d+\\.\\d\\ds\ntook \\d+\\.\\d\\ds\n$")
                        .match(run.err)
                        .hasMatch())
            << run.err.toStdString();
    }
}

// A model that is neither cached nor downloadable ends with the error line and status 1.
TEST(LlmModeTest, MissingModelIsAnError)
{
    UserDefaults::standard().set("llmModel", QString("test/absent"));
    QProcessEnvironment env;
    env.insert("HF_HUB_CACHE", testing::makeTempDir("hub-empty"));
    env.insert("HF_HUB_OFFLINE", "1");
    const testing::KorvelRun run = testing::runKorvel({"--llm", "text"}, env);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.contains("error: ")) << run.err.toStdString();
    UserDefaults::standard().remove("llmModel");
}

} // namespace
} // namespace korvel
