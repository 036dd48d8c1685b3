# The manual pages (one roff source each in man/, section 1 for the user
# tools and the lab's peers, 8 for the service and its installer helpers),
# gzipped at build time, and the bash completions of the command-line tools.
set(manual_pages
  agent:1:linegauge agent:1:quorlane-reg agent:1:quorlane-send
  agent:8:QuorlaneAgent agent:8:QuorlaneBootstrapper agent:8:TidyAction
  lab:1:linegauge-server lab:1:lab-webservices lab:1:sntp-server)
set(manual_outputs "")
foreach(entry IN LISTS manual_pages)
  string(REPLACE ":" ";" fields "${entry}")
  list(GET fields 0 component)
  list(GET fields 1 section)
  list(GET fields 2 name)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/man/${name}.${section})
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/man/man${section})
  set(output ${folder}/${name}.${section}.gz)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
                     COMMAND gzip -9 -n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  list(APPEND manual_outputs ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${component})
endforeach()
add_custom_target(quorlane-manuals ALL DEPENDS ${manual_outputs})

foreach(tool linegauge quorlane-reg quorlane-send)
  install(FILES completion/${tool} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT agent)
endforeach()

# quorlane-send beside the agent, linked into /usr/bin as the other tools are.
install(TARGETS quorlane-send RUNTIME DESTINATION ${QUORLANE_PROGRAM_FOLDER} COMPONENT agent)
file(CREATE_LINK ${QUORLANE_PROGRAM_FOLDER}/quorlane-send ${link_folder}/quorlane-send SYMBOLIC)
install(FILES ${link_folder}/quorlane-send DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
