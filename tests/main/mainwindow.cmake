# The main window's own logic (links, portal key) and the window itself, driven headless
# through its control names.
rideze_add_test(mainlinks_test unit
    ${CMAKE_CURRENT_LIST_DIR}/MainLinksTest.cpp
)
if(NOT RIDEZE_CORE_ONLY)
    rideze_add_test(mainwindow_test gui
        ${CMAKE_CURRENT_LIST_DIR}/MainWindowTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/AutoConnectWindowTest.cpp
    )
    target_link_libraries(mainwindow_test PRIVATE rideze_ui_main Qt6::Test)
    target_compile_definitions(mainwindow_test PRIVATE
        RIDEZE_SKIN_ARCHIVE="${RIDEZE_APP_DIR}/skin.dll"
        RIDEZE_LANGUAGE_DIR="${PROJECT_SOURCE_DIR}/data/language")
    add_dependencies(mainwindow_test rideze_skin)
endif()
