// Commands whose bodies are not part of this build yet. Each answers plainly that it
// is missing, so a page never mistakes it for a working command. A body moves out of
// this file into its own when it is built.

#include "app/commands.h"
#include "app/internal.h"

namespace ovrel::app {

namespace {

CommandAnswer not_built(std::string_view name)
{
    return tl::unexpected(std::string(name) + ": not built yet in this shell");
}

} // namespace

CommandAnswer ovrel_update_begin(UpdateSlot&, const std::string&, std::optional<uint64_t>)
{
    return not_built("ovrel_update_begin");
}
CommandAnswer ovrel_update_chunk(const fw::App&, UpdateSlot&, const std::string&) { return not_built("ovrel_update_chunk"); }
CommandAnswer ovrel_update_install(const fw::App&, UpdateSlot&) { return not_built("ovrel_update_install"); }

} // namespace ovrel::app
