# cmake -DDIST_DIR=... -DOUT=... -P GenerateEmbed.cmake
# Writes a C++ source whose assembler block pulls each file in with .incbin (fast to compile at any size)
# and a table of names, sizes and content hashes (the hash is the file's ETag).
file(GLOB_RECURSE files RELATIVE "${DIST_DIR}" "${DIST_DIR}/*")
list(SORT files)
set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(SHA256 "${DIST_DIR}/${rel}" hash)
  string(SUBSTRING "${hash}" 0 32 etag)
  set(sym "hostdeck_dist_${i}")
  string(APPEND asm "    \".balign 16\\n${sym}_begin:\\n.incbin \\\"${DIST_DIR}/${rel}\\\"\\n${sym}_end:\\n.byte 0\\n\"  // ${hash}\n")
  string(APPEND decls "extern \"C\" const char ${sym}_begin[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND table "    {\"${rel}\", ${sym}_begin, ${sym}_end, \"\\\"${etag}\\\"\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from web/dist by cmake/GenerateEmbed.cmake; do not edit.
#include \"http/embedded_files.h\"

__asm__(\".pushsection .rodata\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace hostdeck::http {
namespace {
struct Entry {
  const char* name;
  const char* begin;
  const char* end;
  const char* etag;
};
const Entry kEntries[] = {
${table}    {nullptr, nullptr, nullptr, nullptr}};
}  // namespace

std::vector<EmbeddedFile> embeddedDist() {
  std::vector<EmbeddedFile> out;
  for (const Entry* e = kEntries; e->name != nullptr; ++e) {
    out.push_back({e->name, std::string_view(e->begin, static_cast<size_t>(e->end - e->begin)), e->etag});
  }
  return out;
}
}  // namespace hostdeck::http
")
# Only touch the output when it changes, so an unchanged front end recompiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
