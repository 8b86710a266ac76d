// Test entry for engine tests: GTK and WebKit are not built to be torn down, so the
// process ends right after the tests without running static destructors.

#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    _exit(status);
}
