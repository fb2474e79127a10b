# velmo_embed(<target> <symbol> <input file>): compiles the bytes of a file into
# <target> as `extern const unsigned char <symbol>[]` and
# `extern const unsigned long <symbol>_size`, with no tool but CMake itself.
set(VELMO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)

function(velmo_embed target symbol input)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol} -P ${VELMO_EMBED_SCRIPT}
    DEPENDS ${input} ${VELMO_EMBED_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
