# Run with cmake -P: writes the bytes of INPUT into OUTPUT, a C++ source whose function FUNCTION (in namespace
# Core) returns them, so that a data file ships inside the library.
file(READ "${INPUT}" HEX_CONTENT HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX_CONTENT}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" BYTES "${BYTES}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace Core {\n"
  "namespace {\n"
  "const unsigned char Bytes[] = {\n${BYTES}\n};\n"
  "}  // namespace\n\n"
  "std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(Bytes), sizeof(Bytes)}; }\n\n"
  "}  // namespace Core\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
