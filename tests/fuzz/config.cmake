# INI files come from downloads and from folders other users can write.
quorlane_add_fuzzer(fuzz_ini SOURCES ${CMAKE_CURRENT_LIST_DIR}/IniFuzz.cpp LIBS quorlane_config)
