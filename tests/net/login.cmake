# The login exchange against loopback servers, and the password digest it sends.
rideze_add_test(md5_test unit Md5Test.cpp)

rideze_add_test(login_test integration
    LoginTest.cpp
)
target_link_libraries(login_test PRIVATE rideze_test_servers)
