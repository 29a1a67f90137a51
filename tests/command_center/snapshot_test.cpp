/*
 * Runs the korvel program with --snapshot and checks three things: the lines it announces on
 * stderr, the PNG files it writes into the given folder, and a pixel near each image's
 * bottom-right corner that tells the theme apart. Each test starts from a fresh folder made by
 * makeTempDir. runKorvel reports whether the process finished, its exit code and its stderr.
 */
#include "tests/support/run_korvel.h"
#include "tests/support/temp_home.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

using namespace korvel::testing;

namespace {

const QStringList titles{"Status", "Stats", "Settings", "History", "Vocabulary", "Voice Commands"};

// Keeps only the snapshot lines of stderr, so other diagnostics cannot break the comparison, while
// a 'capture failed' line still shows up as a mismatch against expectedLines.
QStringList snapshotLines(const QString& err)
{
    QStringList lines;
    for (const QString& line : err.split('\n'))
        if (line.startsWith("snapshot ") || line == "capture failed")
            lines.append(line);
    return lines;
}

QStringList expectedLines()
{
    QStringList lines;
    for (const QString& title : titles)
        lines.append("snapshot " + title);
    return lines;
}

QRgb detailCorner(const QString& file)
{
    const QImage image(file);
    // Samples the pixel 4 px in from the bottom-right corner with alpha masked off. A missing or
    // unreadable file gives 0, which matches neither expected colour.
    return image.isNull() ? 0 : image.pixel(image.width() - 4, image.height() - 4) & 0xFFFFFF;
}

} // namespace

TEST(Snapshot, WritesSixPanesInOrderAndLightWinsOverDark)
{
    const QString folder = makeTempDir("shots");
    // --dark comes first and --light last, so every pane below must carry the light corner value.
    const KorvelRun run = runKorvel({"--dark", "--snapshot", folder, "--light"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(snapshotLines(run.err), expectedLines());
    QStringList files = QDir(folder).entryList(QDir::Files);
    QStringList wanted;
    for (const QString& title : titles)
        wanted.append(title + ".png");
    // Both lists are sorted so the check covers the set of file names. The order of writing is
    // checked through the stderr lines instead.
    files.sort();
    wanted.sort();
    EXPECT_EQ(files, wanted);
    const QImage status(folder + "/Status.png");
    EXPECT_EQ(status.size(), QSize(960, 640));
    for (const QString& title : titles)
        EXPECT_EQ(detailCorner(folder + "/" + title + ".png"), 0xFBFAFFu) << title.toStdString();
}

TEST(Snapshot, DarkDrawsTheDarkBrandBackground)
{
    const QString folder = makeTempDir("dark");
    const KorvelRun run = runKorvel({"--snapshot", folder, "--dark"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(detailCorner(folder + "/Voice Commands.png"), 0x0D0B1Au);
}

TEST(Snapshot, AMissingFolderGetsNothingButEveryPaneIsAnnounced)
{
    const QString folder = makeTempDir("parent") + "/not/there";
    const KorvelRun run = runKorvel({"--snapshot", folder});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(snapshotLines(run.err), expectedLines());
    // Neither the missing folder nor its missing parent is created by the run.
    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_FALSE(QDir(folder + "/..").exists());
}
