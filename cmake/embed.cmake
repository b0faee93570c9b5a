# talvi_embed(<name> <file> <symbol> [<file> <symbol> ...])
# Turns files into `extern const std::string_view <symbol>` definitions in a
# generated source, rebuilt whenever a file changes. Sets <name>_SOURCES.
function(talvi_embed name)
  set(args ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.cpp)
  set(files)
  set(pairs)
  while(args)
    list(POP_FRONT args file symbol)
    list(APPEND files ${file})
    list(APPEND pairs "${file}=${symbol}")
  endwhile()
  string(REPLACE ";" "|" pairs_text "${pairs}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DPAIRS=${pairs_text}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${name}"
    VERBATIM)
  set(${name}_SOURCES ${out} PARENT_SCOPE)
endfunction()

# talvi_join_page(<output> <template> <part>...): the page joined from its
# template and the parts it inlines (style sheet, scripts), rebuilt whenever
# one of them changes.
function(talvi_join_page output template)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${template} -DOUT=${output} -P ${CMAKE_SOURCE_DIR}/cmake/join_page.cmake
    DEPENDS ${template} ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/join_page.cmake
    COMMENT "Joining the web page"
    VERBATIM)
endfunction()
