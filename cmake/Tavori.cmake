# Shared build rules: warnings, and one way to declare a test.

function(tavori_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
    if(TAVORI_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# tavori_qt_test(<name> SOURCES <files…> LIBS <targets…> [LABELS <labels…>] [TIMEOUT <s>])
# Every test runs inside scripts/with-session (display, private bus, unlocked keyring).
function(tavori_qt_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    tavori_warnings(${name})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
        ENVIRONMENT "TAVORI_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVORI_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
