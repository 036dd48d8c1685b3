# Channel messages come from another process, possibly another user's.
quorlane_add_fuzzer(fuzz_pipe_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/PipeMessageFuzz.cpp LIBS quorlane_comms)
