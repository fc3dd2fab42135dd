/*
 * Runs the asset script into a temporary folder and checks the pictures it leaves there. The test
 * builds a list of file names with sizes and loads the listed files to compare their dimensions.
 * It then runs the script into a second folder and compares both trees byte for byte, so the
 * script's output must not depend on the time or on the folder.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace parla::ui::test {

namespace {

// False after two minutes without an end, or when the script could not be started. A crash or a
// nonzero exit code also adds a test failure with the script's standard error.
bool makeAssets(const QString& folder) {
    QProcess p;
    p.start(QStringLiteral(PARLA_ASSETS_SCRIPT), {folder});
    if (!p.waitForFinished(120000)) {
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << p.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

// Keys are paths relative to folder, such as face/0.bmp, so the maps of two different folders can
// be compared. QMap sorts them, so the order in which the directory is read does not matter.
QMap<QString, QByteArray> contents(const QString& folder) {
    QMap<QString, QByteArray> all;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        all[QDir(folder).relativeFilePath(path)] = f.readAll();
    }
    return all;
}

TEST(Assets, ScriptMakesEveryPictureAtItsSizeAndTheSameEachTime) {
    QTemporaryDir out;
    ASSERT_TRUE(makeAssets(out.path()));

    struct Expected {
        QString name;
        int width, height;
    };
    std::vector<Expected> expected;
    for (int n = 0; n <= 20; ++n) {
        expected.push_back({QStringLiteral("face/%1.bmp").arg(n), 32, 32});
    }
    for (int n = 1; n <= 20; ++n) {
        expected.push_back({QStringLiteral("title/t%1.gif").arg(n), 16, 16});
    }
    for (int n = 1; n <= 31; ++n) {
        expected.push_back({QStringLiteral("title/v%1.gif").arg(n), 16, 16});
    }
    for (int n : {1, 2, 3, 4, 5, 6, 7, 128}) {
        expected.push_back({QStringLiteral("title/r%1.gif").arg(n), 16, 16});
    }
    expected.push_back({QStringLiteral("title/r_z.gif"), 16, 16});
    expected.push_back({QStringLiteral("res/has_video.bmp"), 16, 16});
    for (int n = 1; n <= 82; ++n) {
        expected.push_back({QStringLiteral("emotions/%1.gif").arg(n), 24, 24});
        expected.push_back({QStringLiteral("glyphpack/G%1.gif").arg(n), 24, 24});
    }
    const Expected resources[] = {
        {QStringLiteral("res/128.bmp"), 32, 32}, {QStringLiteral("res/139.bmp"), 48, 18},
        {QStringLiteral("res/148.bmp"), 48, 18}, {QStringLiteral("res/149.bmp"), 48, 18},
        {QStringLiteral("res/150.bmp"), 48, 18}, {QStringLiteral("res/167.bmp"), 52, 50},
        {QStringLiteral("res/170.bmp"), 76, 26}, {QStringLiteral("res/172.bmp"), 16, 16},
        {QStringLiteral("res/173.bmp"), 16, 16}, {QStringLiteral("res/179.bmp"), 100, 24},
        {QStringLiteral("res/181.bmp"), 74, 26}, {QStringLiteral("res/230.bmp"), 49, 26},
        {QStringLiteral("res/231.bmp"), 49, 26}, {QStringLiteral("res/270.bmp"), 16, 16},
        {QStringLiteral("res/271.bmp"), 16, 16}, {QStringLiteral("res/280.bmp"), 16, 16},
        {QStringLiteral("res/281.bmp"), 16, 16},
    };
    expected.insert(expected.end(), std::begin(resources), std::end(resources));
    for (int id : {200, 201, 202, 210, 211, 212}) {
        expected.push_back({QStringLiteral("res/%1.bmp").arg(id), 320, 240});
    }

    // An unreadable picture ends the test at once, while a wrong size is noted and the loop goes
    // on. Files beyond the list are not looked at here.
    for (const auto& e : expected) {
        const QImage img(QDir(out.path()).filePath(e.name));
        ASSERT_FALSE(img.isNull()) << e.name.toStdString();
        EXPECT_EQ(img.width(), e.width) << e.name.toStdString();
        EXPECT_EQ(img.height(), e.height) << e.name.toStdString();
    }
    // Each emoticon is its own picture, and the library holds the same one.
    const auto first = contents(out.path());
    EXPECT_NE(first.value(QStringLiteral("emotions/1.gif")),
              first.value(QStringLiteral("emotions/2.gif")));
    EXPECT_EQ(first.value(QStringLiteral("emotions/7.gif")),
              first.value(QStringLiteral("glyphpack/G7.gif")));

    QTemporaryDir again;
    ASSERT_TRUE(makeAssets(again.path()));
    const auto second = contents(again.path());
    // The loop below walks the first run's files, so a file that only the second run made is
    // caught here.
    EXPECT_EQ(first.keys(), second.keys());
    for (auto it = first.begin(); it != first.end(); ++it) {
        EXPECT_EQ(it.value(), second.value(it.key())) << it.key().toStdString();
    }
}

}  // namespace

}  // namespace parla::ui::test
