# The data side of the access check, the semantic-version parser and the embedded
# assets: plain C++ over base, without GTK or WebKit, so that the context layer and
# its tests can use it on their own.
include_guard(GLOBAL)

add_library(ovrel_framework_acl STATIC ${CMAKE_CURRENT_LIST_DIR}/acl.cpp)
target_link_libraries(ovrel_framework_acl
    PUBLIC ovrel_base
    PRIVATE PkgConfig::BROTLI)
