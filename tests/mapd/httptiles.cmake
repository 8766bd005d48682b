# Tests of the tiles over HTTP against a fake tile server on loopback: the
# tile source on its own, and the service started with its tiles there.
add_library(httptileserver STATIC tileserver.cpp tileserver.h)
target_link_libraries(httptileserver PUBLIC meridane_mapd Qt6::Network)
set_target_properties(httptileserver PROPERTIES AUTOMOC ON)

mapd_add_test(tst_httptiles 120)
target_link_libraries(tst_httptiles PRIVATE httptileserver)
target_compile_definitions(tst_httptiles PRIVATE MERIDANE_VERSION="${PROJECT_VERSION}")

mapd_add_test(tst_mapdhttp 180)
target_link_libraries(tst_mapdhttp PRIVATE httptileserver)
target_compile_definitions(tst_mapdhttp PRIVATE MAPD_BINARY="$<TARGET_FILE:meridane-mapd>")
add_dependencies(tst_mapdhttp meridane-mapd)
