// One QApplication for the tests, created after the web schemes are registered.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/WebSchemes.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    parla::ui::registerWebSchemes();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
