# Writes a C++ source defining `const std::string_view SYMBOL` in NAMESPACE with the bytes of the file IN.
# Usage: cmake -DIN=file -DOUT=source.cpp -DSYMBOL=name -DNAMESPACE=ns -P EmbedText.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexLength)
if(hexLength EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n"
  "namespace {\nconst unsigned char kBytes[] = {${bytes}};\n}  // namespace\n\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}(reinterpret_cast<const char*>(kBytes), sizeof kBytes);\n\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
