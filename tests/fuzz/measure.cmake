# DNS replies and web pages come from outside: their parsers are fuzzed.
quorlane_add_fuzzer(fuzz_dns_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/DnsReplyFuzz.cpp LIBS quorlane_measure)
quorlane_add_fuzzer(fuzz_html_objects SOURCES ${CMAKE_CURRENT_LIST_DIR}/HtmlObjectsFuzz.cpp LIBS quorlane_measure)
