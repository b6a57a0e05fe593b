# Writes a C++ source that holds the default web content (every file of
# INPUT_DIR) as byte strings, so the server can write missing files into
# its configuration directory. Run with cmake -P at build time.
# Files in folders (the browser client under Quillon/) keep their relative
# path as their name.
file(GLOB_RECURSE names RELATIVE ${INPUT_DIR} ${INPUT_DIR}/*)
list(SORT names)
set(out "// Generated from data/web by EmbedWebContent.cmake; do not edit.\n")
string(APPEND out "#include \"web/WebContent.h\"\n\nnamespace vel {\n\nconst WebFile kDefaultWebFiles[] = {\n")
set(count 0)
foreach(name ${names})
  file(READ ${INPUT_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND out "    {\"${name}\", \"${escaped}\", ${size}},\n")
  math(EXPR count "${count} + 1")
endforeach()
string(APPEND out "};\n\nconst int kDefaultWebFileCount = ${count};\n\n}  // namespace vel\n")
file(WRITE ${OUTPUT}.new "${out}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
file(REMOVE ${OUTPUT}.new)
