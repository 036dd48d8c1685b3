# SNTP answers come from the network.
quorlane_add_fuzzer(fuzz_sntp_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/SntpAnswerFuzz.cpp LIBS quorlane_maintenance)
# File names and versions of the update description come from the network.
quorlane_add_fuzzer(fuzz_update_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdateRulesFuzz.cpp LIBS quorlane_maintenance)
