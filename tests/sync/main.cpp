#include <QCoreApplication>

#include <gtest/gtest.h>

// File systems may answer later on the event loop, which needs an application object.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
