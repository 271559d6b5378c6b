# Writes OUT, a C++ source holding the bytes of IN exactly as they are on
# disk, so that the census compiled into the program is the committed text.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <cstddef>\n\n"
"namespace zk::config {\n"
"extern const char kLandablePathsText[] = {\n    ${bytes}'\\0'};\n"
"extern const std::size_t kLandablePathsTextSize = ${size};\n"
"}  // namespace zk::config\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
