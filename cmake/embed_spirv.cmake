# cmake -DIN=file.spv -DOUT=file.cpp -DSYMBOL=name -P embed_spirv.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR bytes "${hex_len} / 2")
# SPIR-V is little-endian 32-bit words; regroup the bytes into words.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," words "${hex}")
string(REGEX REPLACE "(([^,]*,){8})" "\\1\n  " words "${words}")
file(WRITE ${OUT} "#include <cstddef>\n#include <cstdint>\nnamespace vesk::gs {\nextern const std::uint32_t ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}Bytes;\nalignas(4) const std::uint32_t ${SYMBOL}[] = {\n  ${words}\n};\nconst std::size_t ${SYMBOL}Bytes = ${bytes};\n}\n")
