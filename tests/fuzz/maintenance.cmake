# SNTP answers come from the network.
quorlane_add_fuzzer(fuzz_sntp_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/SntpAnswerFuzz.cpp LIBS quorlane_maintenance)
