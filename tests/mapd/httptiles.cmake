# Tests of the tiles over HTTP against a fake tile server on loopback: the
# tile source on its own, and the service started with its tiles there.
add_library(httptileserver STATIC tileserver.cpp tileserver.h)
target_link_libraries(httptileserver PUBLIC meridane_mapd Qt6::Network)
set_target_properties(httptileserver PROPERTIES AUTOMOC ON)

# The cache's rules on their own, from fields and times.
mapd_add_test(tst_httpcache 60)

mapd_add_test(tst_httptiles 120)
target_link_libraries(tst_httptiles PRIVATE httptileserver)
target_compile_definitions(tst_httptiles PRIVATE MERIDANE_VERSION="${PROJECT_VERSION}")

mapd_add_test(tst_mapdhttp 180)
target_link_libraries(tst_mapdhttp PRIVATE httptileserver)
target_compile_definitions(tst_mapdhttp PRIVATE MAPD_BINARY="$<TARGET_FILE:meridane-mapd>")
add_dependencies(tst_mapdhttp meridane-mapd)

# The service with its default tiles, in a network namespace of its own where
# only loopback exists, so that it asks OpenStreetMap's tile server and
# reaches nothing.
find_program(UNSHARE unshare)
if(UNSHARE)
    execute_process(COMMAND ${UNSHARE} --user --map-root-user --net true
        RESULT_VARIABLE unshare_result OUTPUT_QUIET ERROR_QUIET)
endif()
if(UNSHARE AND unshare_result EQUAL 0)
    add_test(NAME tst_mapdhttp_offline
        COMMAND ${UNSHARE} --user --map-root-user --net
            $<TARGET_FILE:tst_mapdhttp> defaultSourceOffline)
    set_tests_properties(tst_mapdhttp_offline PROPERTIES
        ENVIRONMENT "${test_environment};MERIDANE_TEST_NETWORK=isolated" TIMEOUT 120)
else()
    message(WARNING "unshare cannot make a network namespace here: "
        "tst_mapdhttp_offline is not run")
endif()
