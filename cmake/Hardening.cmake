# The distribution's hardening flags, as dpkg-buildflags gives them with every
# hardening feature on: stack protector, FORTIFY_SOURCE, format checks, RELRO
# with BIND_NOW; executables are linked as PIE. The agent parses network input
# as root, so every build carries them (sanitizer and fuzz builds excepted).
option(QUORLANE_HARDENING "Build with the distribution's hardening flags" ON)
find_program(QUORLANE_DPKG_BUILDFLAGS dpkg-buildflags)
if(QUORLANE_HARDENING AND QUORLANE_SANITIZE STREQUAL "" AND NOT QUORLANE_BUILD_FUZZ)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  if(QUORLANE_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              ${QUORLANE_DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
      if(failed)
        continue()
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      # Only the hardening: optimisation, debug information and path maps stay the build type's.
      foreach(flag IN LISTS flags)
        if(flag MATCHES "^-D_FORTIFY_SOURCE")
          # FORTIFY_SOURCE needs an optimised build.
          add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
        elseif(flag MATCHES "^-(fstack-protector|fstack-clash-protection|fcf-protection|Wformat|Werror=format-security)")
          add_compile_options(${flag})
        elseif(flag MATCHES "^-Wl,-z,")
          add_link_options(${flag})
        endif()
      endforeach()
    endforeach()
  endif()
endif()
