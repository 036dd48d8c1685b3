# Speed-test server lines: the reply, error and results lines.
if(TARGET linegauge_internal)
  quorlane_add_fuzzer(fuzz_linegauge_lines SOURCES ${CMAKE_CURRENT_LIST_DIR}/LineGaugeLinesFuzz.cpp
                      LIBS linegauge_internal)
endif()
