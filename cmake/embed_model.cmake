# Turns a model file into a C++ source with its bytes, after checking its SHA-256.
#   cmake -DIN=file -DOUT=file.cpp -DSHA256=digest -DSYMBOL=name -P embed_model.cmake
# Gives `extern const unsigned char NAME_data[]` and `extern const unsigned long NAME_size`.
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "model file ${IN} is missing: run `npm ci` in models/")
endif()
file(SHA256 "${IN}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "model file ${IN} has SHA-256 ${actual}, expected ${SHA256}")
endif()
file(SIZE "${IN}" size)
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} (SHA-256 ${SHA256}); do not edit.\n"
  "extern const unsigned char ${SYMBOL}_data[];\n"
  "extern const unsigned long ${SYMBOL}_size;\n"
  "alignas(16) const unsigned char ${SYMBOL}_data[] = {\n${bytes}};\n"
  "const unsigned long ${SYMBOL}_size = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
