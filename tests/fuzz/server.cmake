# Service addresses come from a downloaded configuration file.
quorlane_add_fuzzer(fuzz_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/UrlFuzz.cpp LIBS quorlane_server)
