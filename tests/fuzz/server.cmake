# Service addresses come from a downloaded configuration file.
quorlane_add_fuzzer(fuzz_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/UrlFuzz.cpp LIBS quorlane_server)
# Queued results files are read back from the data folder.
quorlane_add_fuzzer(fuzz_queued_body SOURCES ${CMAKE_CURRENT_LIST_DIR}/QueuedBodyFuzz.cpp LIBS quorlane_server)
