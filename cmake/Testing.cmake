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

# kalvex_add_test(<name> SOURCES ... LIBS ... [DIR <output folder below the build folder>]
#                  [SHARDS <n>])
# One executable; one CTest test, or with SHARDS n tests <name>_0 ... <name>_<n-1> that each run
# their share of its cases (GoogleTest's sharding), side by side and each under its own time
# limit: a long suite under wine on a slow machine stays inside the limit. Tests of the cross
# build run under wine.
function(kalvex_add_test name)
    cmake_parse_arguments(T "" "DIR;SHARDS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(T_DIR)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${T_DIR})
    endif()
    set(environment "KALVEX_BUILD_DIR=${CMAKE_BINARY_DIR};LC_ALL=C.UTF-8")
    set(tests "")
    if(T_SHARDS AND T_SHARDS GREATER 1)
        math(EXPR last "${T_SHARDS} - 1")
        foreach(shard RANGE ${last})
            add_test(NAME ${name}_${shard} COMMAND ${name})
            set_tests_properties(${name}_${shard} PROPERTIES ENVIRONMENT
                "${environment};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
            list(APPEND tests ${name}_${shard})
        endforeach()
    else()
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
        set(tests ${name})
    endif()
    kalvex_folder_takes_jobs()
    set_tests_properties(${tests} PROPERTIES TIMEOUT 900)
    if(CMAKE_CROSSCOMPILING)
        set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED wine)
    endif()
endfunction()

# Tests side by side: as many as the cores this process may use (at least 2), or
# KALVEX_TEST_JOBS. The test presets point ctest at the resource file written here, and every
# test takes one of its "jobs" slots, so the presets' own job limit is only an upper bound.
set(KALVEX_TEST_JOBS "" CACHE STRING
    "Tests that run side by side; empty: the machine's logical cores, at least 2")
set(kalvex_test_jobs "${KALVEX_TEST_JOBS}")
if(NOT kalvex_test_jobs)
    # The cores this process may run on (nproc follows the CPU affinity, as taskset or a
    # container's CPU set limit it); else every logical core of the machine.
    find_program(KALVEX_NPROC nproc)
    mark_as_advanced(KALVEX_NPROC)
    if(KALVEX_NPROC)
        execute_process(COMMAND ${KALVEX_NPROC} OUTPUT_VARIABLE kalvex_test_jobs
                        OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kalvex_nproc_result)
        if(NOT kalvex_nproc_result EQUAL 0 OR NOT kalvex_test_jobs MATCHES "^[0-9]+$")
            set(kalvex_test_jobs "")
        endif()
    endif()
    if(NOT kalvex_test_jobs)
        cmake_host_system_information(RESULT kalvex_test_jobs QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
endif()
if(kalvex_test_jobs LESS 2)
    set(kalvex_test_jobs 2)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/test-jobs.json
     "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"jobs\": "
     "[{\"id\": \"0\", \"slots\": ${kalvex_test_jobs}}]}]}\n")
message(STATUS "Tests side by side: ${kalvex_test_jobs}")

# Every test of the folder that calls it takes one slot: at the end of the folder, so that the
# tests added with add_test count as well.
function(kalvex_tests_take_a_job)
    get_property(tests DIRECTORY PROPERTY TESTS)
    if(tests)
        set_tests_properties(${tests} PROPERTIES RESOURCE_GROUPS "jobs:1")
    endif()
endfunction()
function(kalvex_folder_takes_jobs)
    get_property(deferred DIRECTORY PROPERTY KALVEX_TAKES_JOBS)
    if(NOT deferred)
        set_property(DIRECTORY PROPERTY KALVEX_TAKES_JOBS ON)
        cmake_language(DEFER CALL kalvex_tests_take_a_job)
    endif()
endfunction()
if(CMAKE_CROSSCOMPILING)
    kalvex_folder_takes_jobs()
endif()
