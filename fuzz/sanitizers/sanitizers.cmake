# Built-in sanitizer settings for a sanitizer build (OVREL_SANITIZE set): the
# suppressions of this folder are compiled into every executable that links
# ovrel_base, through the runtimes' __*_default_suppressions hooks. So the tests,
# the shell binary and every process they start use them, also where a test
# starts the shell with an environment of its own. TSAN_OPTIONS=suppressions=...
# and LSAN_OPTIONS=suppressions=... still add to them.
#
# Include from the top-level CMakeLists.txt after the libraries are defined.

if(NOT OVREL_SANITIZE OR NOT TARGET ovrel_base)
    return()
endif()

set(OVREL_TSAN_SUPPRESSIONS "")
if(OVREL_SANITIZE MATCHES "thread")
    file(READ ${CMAKE_CURRENT_LIST_DIR}/tsan.supp OVREL_TSAN_SUPPRESSIONS)
endif()
set(OVREL_LSAN_SUPPRESSIONS "")
if(OVREL_SANITIZE MATCHES "address|leak" AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/lsan.supp)
    file(READ ${CMAKE_CURRENT_LIST_DIR}/lsan.supp OVREL_LSAN_SUPPRESSIONS)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/tsan.supp ${CMAKE_CURRENT_LIST_DIR}/defaults.cpp.in)

configure_file(${CMAKE_CURRENT_LIST_DIR}/defaults.cpp.in ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp @ONLY)
target_sources(ovrel_base INTERFACE ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp)
