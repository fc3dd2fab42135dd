// The tests need one QApplication, created on the main thread after the web
// schemes are registered.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/WebSchemes.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        // Test discovery runs without a screen and needs no application.
        return RUN_ALL_TESTS();
    }
    parla::ui::registerWebSchemes();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
