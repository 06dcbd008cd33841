# Writes a C++ source that holds a text file as a std::string_view constant, so that a program
# carries the file in its binary (the board's web page). Run at build time:
#   cmake -DINPUT=page.html -DOUTPUT=web_page.cpp -DNAME=kPage -DNAMESPACE=telquist::board
#         -P embed_text.cmake
file(READ "${INPUT}" content)
set(delimiter "telquist_embed")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's end, )${delimiter}\"")
endif()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Generated at build time from ${source}: edit that file, not this one.\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME} = R\"${delimiter}(${content})${delimiter}\";\n\n"
  "}  // namespace ${NAMESPACE}\n")
