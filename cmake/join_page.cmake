# Script mode: writes OUT from the page template TEMPLATE, replacing each line
# "@inline NAME" by the bytes of the file NAME beside the template, so that the
# page is served as one self-contained file.
file(READ ${TEMPLATE} page)
get_filename_component(dir ${TEMPLATE} DIRECTORY)
string(REGEX MATCHALL "@inline [^\n]+\n" lines "${page}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^@inline ([^\n]+)\n$" "\\1" name "${line}")
  if(NOT EXISTS ${dir}/${name})
    message(FATAL_ERROR "${TEMPLATE}: no file ${name} to inline")
  endif()
  file(READ ${dir}/${name} part)
  string(REPLACE "${line}" "${part}" page "${page}")
endforeach()
file(WRITE ${OUT}.tmp "${page}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
