# The soak run: the real Vigilon.exe through 1,000 alerts and 100 dropped connections, its
# handles and memory read from inside Wine by soak_meter. Labelled soak; about a minute.
add_executable(soak_meter soak_meter.cpp)
target_link_libraries(soak_meter PRIVATE vigilon_base psapi)
add_test(NAME e2e_soak
         COMMAND ${CMAKE_COMMAND} -E env
                 WINE_RUN=${CMAKE_BINARY_DIR}/wine-run.sh
                 VIGILON_EXE=$<TARGET_FILE:Vigilon>
                 PROBE_EXE=$<TARGET_FILE:probe>
                 SOAK_METER=$<TARGET_FILE:soak_meter>
                 ALERT_SERVER=${VIGILON_ALERT_SERVER}
                 SHOTS_DIR=${VIGILON_SCREENSHOT_DIR}
                 bash ${CMAKE_CURRENT_SOURCE_DIR}/soak_alerts.sh)
set_tests_properties(e2e_soak PROPERTIES
  LABELS soak
  RESOURCE_LOCK "vigilon_display;vigilon_settings_registry"
  FIXTURES_REQUIRED vigilon_display
  TIMEOUT 300)
