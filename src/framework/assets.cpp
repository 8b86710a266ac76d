// The embedded assets: Brotli-compressed bytes, decompressed on each fetch.

#include "framework/assets.h"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace ovrel::fw {

Assets::Assets(std::map<std::string, std::span<const unsigned char>> compressed)
    : m_entries(std::move(compressed))
{
}

std::optional<std::string> Assets::fetch(std::string_view path) const
{
    auto it = m_entries.find(std::string(path));
    if (it == m_entries.end())
        return std::nullopt;
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;
    const uint8_t* next_in = it->second.data();
    size_t avail_in = it->second.size();
    std::string out(std::max<size_t>(it->second.size() * 4, 1024), '\0');
    size_t written = 0;
    while (true) {
        size_t avail_out = out.size() - written;
        auto* next_out = reinterpret_cast<uint8_t*>(out.data() + written);
        BrotliDecoderResult result
            = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        written = out.size() - avail_out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        // A truncated stream, a damaged one, or bytes after its end: serve nothing rather than part of a page.
        if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
            return std::nullopt;
        out.resize(written);
        return out;
    }
}

} // namespace ovrel::fw
