# Built-in sanitizer settings for a sanitizer build (OVREL_SANITIZE set): the
# suppressions of this folder are compiled into every executable that links
# ovrel_base, through the runtime's __tsan_default_suppressions hook. So the tests,
# the shell binary and every process they start use them, also where a test
# starts the shell with an environment of its own. TSAN_OPTIONS=suppressions=...
# still adds to them.
#
# No leak suppressions are needed so far: the AddressSanitizer suite and the fuzz
# targets run with leak detection on. Should a library under the shell leak, its
# entries go in an lsan.supp here with a matching __lsan_default_suppressions hook.
#
# Include from the top-level CMakeLists.txt after the libraries are defined.

if(NOT OVREL_SANITIZE OR NOT TARGET ovrel_base)
    return()
endif()

set(OVREL_TSAN_SUPPRESSIONS "")
if(OVREL_SANITIZE MATCHES "thread")
    file(READ ${CMAKE_CURRENT_LIST_DIR}/tsan.supp OVREL_TSAN_SUPPRESSIONS)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/tsan.supp ${CMAKE_CURRENT_LIST_DIR}/defaults.cpp.in)

configure_file(${CMAKE_CURRENT_LIST_DIR}/defaults.cpp.in ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp @ONLY)
target_sources(ovrel_base INTERFACE ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp)
