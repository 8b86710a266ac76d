// The fault tests' entry: GoogleTest, or one of the child modes that a test runs this
// binary in (on a private session bus, or in a private mount namespace).

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace reliability {
int vault_kill_child(
    const std::string& scenario, const std::string& base, const std::string& ca, const std::string& service);
int readonly_dir_child(
    const std::string& base, const std::string& ca, const std::string& dir, const std::string& service);
}

int main(int argc, char** argv)
{
    if (argc == 6 && !strcmp(argv[1], "--vault-kill-child"))
        return reliability::vault_kill_child(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 6 && !strcmp(argv[1], "--readonly-dir-child"))
        return reliability::readonly_dir_child(argv[2], argv[3], argv[4], argv[5]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
