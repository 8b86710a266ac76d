#pragma once
// Errors as values: a Result holds a value or an Error with a short text that
// reaches the caller unchanged.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace ovrel {

struct Error {
    std::string message;
};

template <class T = void> using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error { std::move(message) }); }

// Early return of the error of a Result expression; evaluates to its value.
#define OVREL_TRY(expr)                                                                                                \
    ({                                                                                                                 \
        auto _ovrel_try = (expr);                                                                                      \
        if (!_ovrel_try)                                                                                               \
            return tl::unexpected(std::move(_ovrel_try.error()));                                                      \
        std::move(*_ovrel_try);                                                                                        \
    })

} // namespace ovrel
