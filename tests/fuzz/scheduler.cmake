# Task timing keys come from a downloaded configuration file.
quorlane_add_fuzzer(fuzz_task_timing SOURCES ${CMAKE_CURRENT_LIST_DIR}/TaskTimingFuzz.cpp LIBS quorlane_scheduler)
