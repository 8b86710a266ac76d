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

CommandAnswer tts_stop() { return not_built("tts_stop"); }
CommandAnswer tts_speak(const std::string&, const std::optional<std::string>&, float) { return not_built("tts_speak"); }
CommandAnswer tts_available() { return not_built("tts_available"); }

} // namespace ovrel::app
