# The connection controller against a fake window and scriptable fake engines.
rideze_add_test(controller_test unit
    ${CMAKE_CURRENT_LIST_DIR}/ControllerTest.cpp
)
