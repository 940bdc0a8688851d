// Entry of the test binaries that talk over D-Bus: a QCoreApplication, so that calls and
// signals of the tests' own connections are delivered while a test waits (EventsUntil).
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
