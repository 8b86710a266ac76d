#pragma once
// Semantic versions (SemVer 2.0.0): the parsed form and its strict parser.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ovrel::fw {

// A semantic version (SemVer 2.0.0).
struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::string pre; // pre-release part, empty when none
    std::string build; // build metadata, empty when none

    // "major.minor.patch[-pre][+build]"
    std::string to_string() const;
};
// Strict SemVer 2.0.0: no leading "v", no white space, numeric identifiers without
// leading zeros, numbers that fit 64 bits.
Result<SemVer> parse_semver(std::string_view text);

} // namespace ovrel::fw
