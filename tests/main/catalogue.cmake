# The server catalogue: answer parsing, region buckets, row descriptions, and the refresh
# worker against a loopback login endpoint.
rideze_add_test(catalogue_test integration
    ${CMAKE_CURRENT_LIST_DIR}/CatalogueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CatalogueRefreshTest.cpp
)
target_link_libraries(catalogue_test PRIVATE rideze_test_servers)
