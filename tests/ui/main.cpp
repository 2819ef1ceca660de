#include <QApplication>

#include <gtest/gtest.h>

// Widgets need an application object; the tests run offscreen.
int main(int argc, char** argv)
{
    // Offscreen unless a test session chose a platform (test discovery runs without one).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
