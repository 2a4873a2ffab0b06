// The GTK layers run GTK on a detached thread of its own, as serve mode does. The tests end the
// process the way the program does, with _exit: that thread then never meets the static
// destructors, which under load could crash the process after every test had passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
    _exit(rc);
}
