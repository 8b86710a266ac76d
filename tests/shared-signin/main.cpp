// The test binary's entry: GoogleTest, or one of the child modes that the
// cross-process and private-bus tests run this binary in.

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace test {
int lock_counter_child(const std::string& dir, int rounds, int abandon_every);
int lock_hold_child(const std::string& dir);
int lock_try_child(const std::string& dir, int wait_ms, bool read_only);
int lock_race_child(const std::string& dir, const std::string& go);
int vault_child(const std::string& scenario, const std::string& base, const std::string& ca, const std::string& dir);
}

// A child mode is picked by argument count and flag together, so a command line that fits none,
// such as one with a GoogleTest filter, falls through to the test run.
int main(int argc, char** argv)
{
    // The child's return value becomes the process's exit status. std::stoi throws on text that
    // does not begin with a number.
    if (argc == 5 && !strcmp(argv[1], "--lock-counter"))
        return test::lock_counter_child(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
    if (argc == 4 && !strcmp(argv[1], "--lock-race"))
        return test::lock_race_child(argv[2], argv[3]);
    if (argc == 5 && !strcmp(argv[1], "--lock-try"))
        return test::lock_try_child(argv[2], std::stoi(argv[3]), !strcmp(argv[4], "1"));
    if (argc == 3 && !strcmp(argv[1], "--lock-hold"))
        return test::lock_hold_child(argv[2]);
    if (argc == 6 && !strcmp(argv[1], "--vault-child"))
        return test::vault_child(argv[2], argv[3], argv[4], argv[5]);
    // InitGoogleTest removes the flags it recognises from argv, so the child modes are matched
    // first, on the untouched arguments.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
