# The tray on a display and a session bus of the test's own (Xvfb, a private dbus-daemon with a
# stand-in StatusNotifierWatcher): the main window runs as a program of its own, on the X
# platform, where Qt makes its icon a StatusNotifierItem.
if(NOT RIDEZE_CORE_ONLY)
    add_executable(rideze-tray-window ${CMAKE_CURRENT_LIST_DIR}/TrayWindowProgram.cpp)
    target_link_libraries(rideze-tray-window PRIVATE rideze_ui_main rideze_platform_fakes Qt6::DBus)
    set_target_properties(rideze-tray-window PROPERTIES AUTOMOC ON)
    target_compile_definitions(rideze-tray-window PRIVATE
        RIDEZE_SKIN_ARCHIVE="${RIDEZE_APP_DIR}/skin.dll")
    add_dependencies(rideze-tray-window rideze_skin)
    rideze_warnings(rideze-tray-window)

    rideze_add_test(traysession_test integration BUS ${CMAKE_CURRENT_LIST_DIR}/TraySessionTest.cpp)
    set_target_properties(traysession_test PROPERTIES AUTOMOC ON)
    target_compile_definitions(traysession_test PRIVATE
        RIDEZE_TRAY_WINDOW="$<TARGET_FILE:rideze-tray-window>"
        RIDEZE_LANGUAGE_DIR="${PROJECT_SOURCE_DIR}/data/language")
    add_dependencies(traysession_test rideze-tray-window)
endif()
