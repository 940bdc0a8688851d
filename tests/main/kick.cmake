# The session kick: address, body and answer tables, then the worker against a loopback
# server and against the real rideze-account program.
rideze_add_test(kick_test integration
    KickTest.cpp
    KickLoopbackTest.cpp
)
target_link_libraries(kick_test PRIVATE PkgConfig::HTTPLIB)
target_compile_definitions(kick_test PRIVATE
    RIDEZE_ACCOUNT_BIN="$<TARGET_FILE:rideze-account>"
    RIDEZE_DEMO_DATA="${PROJECT_SOURCE_DIR}/data/account/demo.json")
add_dependencies(kick_test rideze-account)
