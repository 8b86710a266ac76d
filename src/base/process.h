#pragma once
// Child processes, started from argument vectors (never a shell line). Every child
// gets standard input as this process has it, standard output and error as asked,
// and no other descriptor of this process, close-on-exec or not: the display
// connection, the web engine's sockets and the sign-in lock belong to this process
// only. It starts with every signal at its default and none blocked.

#include <string>
#include <sys/types.h>
#include <vector>

#include <tl/expected.hpp>

namespace ovrel {

struct ChildSpec {
    // The program first, then its arguments. None may hold a NUL byte.
    std::vector<std::string> argv;
    // Look the program up on PATH, as the shell does for a bare name.
    bool search_path = false;
    // Standard output and standard error to the null device (else inherited).
    bool quiet = false;
};

// Starts the child and does not wait for it. A small thread of its own collects its
// exit status when it ends, so an ended child never stays behind as a zombie. Gives
// the child's pid, or the errno of the failure (EINVAL for an empty vector or a NUL).
tl::expected<pid_t, int> start_child(const ChildSpec& spec);

// Starts the child and waits for its end. Gives its wait status (see waitpid), or
// the errno of the failure.
tl::expected<int, int> run_child(const ChildSpec& spec);

} // namespace ovrel
