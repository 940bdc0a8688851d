# The server list's sort order and the fastest-server rule the window and rideze-cli share.
rideze_add_test(serverorder_test unit
    ${CMAKE_CURRENT_LIST_DIR}/ServerOrderTest.cpp
)
