/*
 * Splits a file into installer bytes, signature and closing magic, and gives the length of the
 * first part only if the signature over it verifies. A key that does not decode is refused before
 * the file is looked at.
 */
#include "app/signature.h"

#include <cstring>

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/gref.h"

namespace ovrel::app {

namespace {

    using EvpKey = Ref<EVP_PKEY, EVP_PKEY_free>;
    using EvpDigest = Ref<EVP_MD_CTX, EVP_MD_CTX_free>;

} // namespace

tl::expected<size_t, std::string> verify_signed_installer(
    std::span<const unsigned char> file, std::string_view public_key_base64)
{
    unsigned char key[decoded_capacity(64)];
    // The length test comes first because the buffer holds only what 64 characters can decode to.
    auto key_size = public_key_base64.size() <= 64 ? decode_chunk_base64_into(public_key_base64, key) : std::nullopt;
    if (!key_size || *key_size != 32)
        return tl::unexpected(std::string(verification_no_key));

    // At least one installer byte before the trailer.
    if (file.size() <= installer_trailer_size)
        return tl::unexpected(std::string(verification_failed));
    // A 1072-byte file has a body of 1000, its signature at offset 1000 and the magic at 1064. The
    // size test above keeps this subtraction from wrapping.
    size_t body = file.size() - installer_trailer_size;
    if (std::memcmp(file.data() + body + installer_signature_size, installer_signature_magic.data(),
            installer_signature_magic.size())
        != 0)
        return tl::unexpected(std::string(verification_failed));

    EvpKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32));
    if (!pkey)
        return tl::unexpected(std::string(verification_no_key));
    EvpDigest ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null type. Only a result of 1 counts, since
    // OpenSSL may also report errors as negative values.
    bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1
        && EVP_DigestVerify(ctx.get(), file.data() + body, installer_signature_size, file.data(), body) == 1;
    if (!valid)
        return tl::unexpected(std::string(verification_failed));
    return body;
}

} // namespace ovrel::app
