#include "base/base64.h"

#include <array>
#include <cstdint>

namespace ovrel {

namespace {

    // The value of each alphabet byte, or one of three markers.
    constexpr uint8_t b64_skip = 0x40;
    constexpr uint8_t b64_stop = 0x41;
    constexpr uint8_t b64_bad = 0x80;

    constexpr std::array<uint8_t, 256> make_b64_table()
    {
        std::array<uint8_t, 256> table {};
        for (auto& v : table)
            v = b64_bad;
        for (int i = 0; i < 26; ++i) {
            table['A' + i] = uint8_t(i);
            table['a' + i] = uint8_t(26 + i);
        }
        for (int i = 0; i < 10; ++i)
            table['0' + i] = uint8_t(52 + i);
        table['+'] = 62;
        table['/'] = 63;
        for (unsigned char c : { '\t', '\n', '\r', ' ' })
            table[c] = b64_skip;
        table['='] = b64_stop;
        return table;
    }

    constexpr std::array<uint8_t, 256> b64_table = make_b64_table();

} // namespace

std::optional<size_t> decode_chunk_base64_into(std::string_view data, unsigned char* out)
{
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned char* end = in + data.size();
    unsigned char* o = out;
    uint32_t acc = 0;
    int pending = 0; // 6-bit values in `acc`, 0 to 3
    while (in < end) {
        if (pending == 0) {
            // The common case: four alphabet bytes give three bytes. A marker in any
            // of the four sends that step through the byte-wise path below.
            while (end - in >= 4) {
                uint32_t a = b64_table[in[0]], b = b64_table[in[1]], c = b64_table[in[2]], d = b64_table[in[3]];
                if ((a | b | c | d) & 0xC0)
                    break;
                uint32_t v = a << 18 | b << 12 | c << 6 | d;
                o[0] = uint8_t(v >> 16);
                o[1] = uint8_t(v >> 8);
                o[2] = uint8_t(v);
                o += 3;
                in += 4;
            }
            if (in == end)
                break;
        }
        uint8_t v = b64_table[*in++];
        if (v < 64) {
            acc = acc << 6 | v;
            if (++pending == 4) {
                o[0] = uint8_t(acc >> 16);
                o[1] = uint8_t(acc >> 8);
                o[2] = uint8_t(acc);
                o += 3;
                acc = 0;
                pending = 0;
            }
        } else if (v == b64_skip) {
            continue;
        } else if (v == b64_stop) {
            break;
        } else {
            return std::nullopt;
        }
    }
    // Whole bytes of what is left; fewer than 8 bits are dropped.
    if (pending == 2) {
        *o++ = uint8_t(acc >> 4);
    } else if (pending == 3) {
        *o++ = uint8_t(acc >> 10);
        *o++ = uint8_t(acc >> 2);
    }
    return size_t(o - out);
}

std::optional<std::string> decode_chunk_base64(std::string_view data)
{
    std::string out(decoded_capacity(data.size()), '\0');
    auto size = decode_chunk_base64_into(data, reinterpret_cast<unsigned char*>(out.data()));
    if (!size)
        return std::nullopt;
    out.resize(*size);
    return out;
}

} // namespace ovrel
