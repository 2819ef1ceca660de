// The platform tests need a QGuiApplication (X11 connection, native events, D-Bus).
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
