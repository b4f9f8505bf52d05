# Writes INPUT as a byte array into the C++ file OUTPUT (exact bytes, no terminator added), with its SHA-384
# (the migration's checksum, so that a start computes no digest).
file(READ ${INPUT} hex HEX)
file(SHA384 ${INPUT} digest)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest_bytes "${digest}")
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.\n#include <cstddef>\nnamespace tavrin_app_lib::sql {\nextern const unsigned char kSchemaSqlBytes[];\nextern const std::size_t kSchemaSqlSize;\nextern const unsigned char kSchemaSqlSha384[48];\nconst unsigned char kSchemaSqlBytes[] = {\n${bytes}0x00};\nconst std::size_t kSchemaSqlSize = ${size};\nconst unsigned char kSchemaSqlSha384[48] = {${digest_bytes}};\n}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
