#include <gtest/gtest.h>

#include <QCoreApplication>

// Tests run on a Qt event loop of their own, so queued calls and timers work.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
