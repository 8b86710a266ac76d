# Every input must exist when the build is configured: an embedded block with a
# part missing would build and ship without complaint.
function(ovrel_embed_require)
    if(NOT ARGN)
        message(FATAL_ERROR "nothing to embed")
    endif()
    foreach(input ${ARGN})
        if(NOT EXISTS ${input})
            message(FATAL_ERROR "embedded file missing: ${input}")
        endif()
    endforeach()
endfunction()

# ovrel_embed_text(<target> <symbol> <output.cpp> <input files...>)
# Generates a C++ source that defines `extern const std::string_view <symbol>`
# holding the concatenation of the inputs, joined by two line feeds.
function(ovrel_embed_text target symbol output)
    ovrel_embed_require(${ARGN})
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/embed.py text ${symbol} ${output} ${ARGN}
        DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/embed.py
        VERBATIM)
    target_sources(${target} PRIVATE ${output})
endfunction()

# ovrel_embed_brotli(<target> <symbol> <output.cpp> <input>)
# Compresses the input with brotli at build time and embeds the compressed bytes.
function(ovrel_embed_brotli target symbol output input)
    ovrel_embed_require(${input})
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${BROTLI_TOOL} -f -q 11 -o ${output}.br ${input}
        COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/embed.py bytes ${symbol} ${output} ${output}.br
        DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed.py
        VERBATIM)
    target_sources(${target} PRIVATE ${output})
endfunction()
