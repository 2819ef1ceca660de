# One interface target carries the language level, warnings and Qt defines;
# every library and executable of the project links it.
add_library(quillfold_common INTERFACE)
target_compile_features(quillfold_common INTERFACE cxx_std_20)
target_compile_options(quillfold_common INTERFACE -Wall -Wextra)
target_compile_definitions(quillfold_common INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_USE_QSTRINGBUILDER)

if(QUILLFOLD_SANITIZE)
    target_compile_options(quillfold_common INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(quillfold_common INTERFACE -fsanitize=address,undefined)
endif()

# quillfold_add_test(NAME name SOURCES a.cpp ... LIBS lib ...)
# Builds one GoogleTest executable and registers its tests with CTest.
function(quillfold_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE quillfold_common ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${T_NAME} PRIVATE
        QUILLFOLD_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
        QUILLFOLD_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/resources")
    gtest_discover_tests(${T_NAME}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${T_PROPERTIES})
endfunction()

# quillfold_add_time_zone_tests(target filter)
# Registers the target's tests that match the GoogleTest filter again, once per time zone:
# UTC, one zone east and one west of it, each with summer time. Local-calendar arithmetic
# that slips to UTC passes on a UTC machine and only shows in the other two.
function(quillfold_add_time_zone_tests target filter)
    foreach(zone UTC Europe/Berlin America/New_York)
        gtest_discover_tests(${target}
            TEST_PREFIX "TZ=${zone}:"
            TEST_FILTER "${filter}"
            DISCOVERY_TIMEOUT 60
            PROPERTIES ENVIRONMENT "TZ=${zone}")
    endforeach()
endfunction()
