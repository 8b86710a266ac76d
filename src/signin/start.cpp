#include "signin/signin.h"

namespace ovrel::signin {

std::string choose_start_page(const std::string& start_url)
{
    // Without the shared sign-in the main window opens the start address itself.
    return start_url;
}

void run_signin_maintenance(const std::vector<std::string>&) { }

} // namespace ovrel::signin
