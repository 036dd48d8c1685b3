# Configuration file, activity sampling, millisecond timer and corrected time.
find_package(OpenSSL REQUIRED)
add_library(quorlane_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CIni.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CMMTimer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CorrectedClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CUpdater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PerfCounterUtils.cpp
)
target_include_directories(quorlane_config PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quorlane_config PUBLIC quorlane_foundation OpenSSL::Crypto)
