# GoogleTest: Debian's libgtest-dev for the native builds; for the cross build, its sources
# under /usr/src/googletest compiled with the cross compiler. Tests of the cross build run
# under wine, with one persistent wineserver for the whole test run (fixture "wine").
if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

    set(KALVEX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE @ONLY)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-server.sh.in ${CMAKE_BINARY_DIR}/wine-server.sh
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE @ONLY)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
    add_test(NAME wine_start COMMAND ${CMAKE_BINARY_DIR}/wine-server.sh start)
    add_test(NAME wine_stop COMMAND ${CMAKE_BINARY_DIR}/wine-server.sh stop)
    set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
    set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
else()
    find_package(GTest REQUIRED)
endif()

# kalvex_add_test(<name> SOURCES ... LIBS ... [DIR <output folder below the build folder>])
# One executable, one CTest test. Tests of the cross build run under wine.
function(kalvex_add_test name)
    cmake_parse_arguments(T "" "DIR" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(T_DIR)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${T_DIR})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "KALVEX_BUILD_DIR=${CMAKE_BINARY_DIR};LC_ALL=C.UTF-8"
        TIMEOUT 900)
    if(CMAKE_CROSSCOMPILING)
        set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
    endif()
endfunction()
