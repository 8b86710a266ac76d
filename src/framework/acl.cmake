# The framework's plain data pieces: the access check, the semantic-version parser
# and the embedded assets. Plain C++ over base, without GTK or WebKit, so that the
# context layer and its tests can use them on their own.
include_guard(GLOBAL)

add_library(ovrel_framework_acl STATIC
    ${CMAKE_CURRENT_LIST_DIR}/acl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/semver.cpp)
target_link_libraries(ovrel_framework_acl
    PUBLIC ovrel_base
    PRIVATE PkgConfig::BROTLI)
