# The tray's settings writes come from a user's process.
quorlane_add_fuzzer(fuzz_tray_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/TraySettingsFuzz.cpp LIBS quorlane_app)
