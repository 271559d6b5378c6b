# Writes OUT, a C++ source holding the bytes of IN as the array SYMBOL (and
# SYMBOL##Size), with @ZELTO_REPO_DEFAULT@ replaced by REPO, so that the
# installer compiled into the coordinator is the committed text.
file(READ "${IN}" text)
string(REPLACE "@ZELTO_REPO_DEFAULT@" "${REPO}" text "${text}")
file(WRITE "${OUT}.txt" "${text}")
file(READ "${OUT}.txt" hex HEX)
file(REMOVE "${OUT}.txt")
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <cstddef>\n\n"
"namespace zk::api {\n"
"extern const char ${SYMBOL}[] = {\n    ${bytes}'\\0'};\n"
"extern const std::size_t ${SYMBOL}Size = ${size};\n"
"}  // namespace zk::api\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
