// Entry of the window test binaries: one QApplication on the offscreen platform, so the
// tests run without a display and the same everywhere.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/toolkit/UIWeb.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
    rideze::PrepareWebEngine();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
