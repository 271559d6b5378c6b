# cmake -DIN=<file> -DOUT=<source> -DNAMESPACE=<ns> -DSYMBOL=<name>
#       [-DREPLACE=<text> -DWITH=<text>] -P embed.cmake
# Writes OUT, a C++ source holding the bytes of IN as the array NAMESPACE::SYMBOL
# (and SYMBOL##Size), so that what is compiled in is the committed text; with
# REPLACE, each occurrence of it is first replaced by WITH. OUT is rewritten
# only when its text changes.
file(READ "${IN}" hex HEX)
if(DEFINED REPLACE)
  file(READ "${IN}" text)
  string(REPLACE "${REPLACE}" "${WITH}" text "${text}")
  file(WRITE "${OUT}.txt" "${text}")
  file(READ "${OUT}.txt" hex HEX)
  file(REMOVE "${OUT}.txt")
endif()
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <cstddef>\n\n"
"namespace ${NAMESPACE} {\n"
"extern const char ${SYMBOL}[] = {\n    ${bytes}'\\0'};\n"
"extern const std::size_t ${SYMBOL}Size = ${size};\n"
"}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
