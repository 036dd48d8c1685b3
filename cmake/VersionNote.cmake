# quorlane_version_note(<target> [LANGUAGE <block>] [VERSION a.b.c.d])
# Gives a binary its version note: an ELF note section ".note.quorlane.version"
# holding the language block and "FileVersion", read back by platform/version_info.
function(quorlane_version_note target)
  cmake_parse_arguments(V "" "LANGUAGE;VERSION" "" ${ARGN})
  if(NOT V_LANGUAGE)
    set(V_LANGUAGE "080904e4")
  endif()
  if(NOT V_VERSION)
    set(V_VERSION "${PROJECT_VERSION}")
  endif()
  set(payload "Language=${V_LANGUAGE}\\0FileVersion=${V_VERSION}\\0ProductVersion=${V_VERSION}\\0ProductName=Quorlane Agent\\0")
  string(LENGTH "Language=${V_LANGUAGE}_FileVersion=${V_VERSION}_ProductVersion=${V_VERSION}_ProductName=Quorlane Agent_" desc_size)
  math(EXPR desc_padded "((${desc_size} + 3) / 4) * 4")
  string(MAKE_C_IDENTIFIER "${target}" cid)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${cid}_version_note.c)
  file(WRITE ${out}.in "/* Generated: version note of ${target}. */
struct quorlane_version_note {
  unsigned int namesz, descsz, type;
  char name[12];
  char desc[${desc_padded}];
};
__attribute__((used, section(\".note.quorlane.version\"), aligned(4)))
const struct quorlane_version_note quorlane_version_note_${cid} = {
  9, ${desc_size}, 0x51564e31u, \"Quorlane\", \"${payload}\"
};
")
  file(GENERATE OUTPUT ${out} INPUT ${out}.in)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES LANGUAGE C)
endfunction()
