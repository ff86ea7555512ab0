# Shared build rules: warnings, and one way to declare a test.

function(tavori_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
    if(TAVORI_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# A build that lacks a tool some tests need leaves those tests out, except in CI, where every
# test must run.
function(tavori_missing_tool text)
    if("$ENV{CI}" STREQUAL "true")
        message(FATAL_ERROR "${text}")
    endif()
    message(STATUS "${text}")
endfunction()

# tavori_qt_test(<name> SOURCES <files…> LIBS <targets…> [LABELS <labels…>] [TIMEOUT <s>])
# Every test runs inside scripts/with-session (private bus, unlocked keyring), on an X server of
# its own (scripts/with-display).
function(tavori_qt_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    tavori_warnings(${name})
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display $<TARGET_FILE:${name}>)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # The sanitizers make every program a few times slower.
    if(TAVORI_SANITIZE)
        math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
    endif()
    # Tests run side by side in one session: each keeps its settings in a folder of its own, also
    # in Qt's test mode, which keeps them under the home folder instead.
    set(home ${PROJECT_BINARY_DIR}/test-homes/${name})
    file(MAKE_DIRECTORY ${home})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
        ENVIRONMENT "TAVORI_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVORI_BUILD_DIR=${PROJECT_BINARY_DIR}"
        ENVIRONMENT_MODIFICATION "XDG_CONFIG_HOME=string_append:/${name};HOME=set:${home}")
endfunction()

# tavori_qt_fuzzers(<fuzzer>… LIBS <targets…> [INCLUDES <dirs…>])
# libFuzzer targets over Qt code, one <fuzzer>.cpp each in the calling folder, with its seed
# folder <fuzzer>/ and dictionary <fuzzer>.dict beside it. They need clang with ASan and
# UBSan over the libraries they call, so they are built in a sanitizer build of their own
# (cmake/qtfuzz, which adds the calling folder too); here each runs for 5 s as a test.
function(tavori_qt_fuzzers)
    cmake_parse_arguments(F "" "" "LIBS;INCLUDES" ${ARGN})
    if(TAVORI_QT_FUZZ_BUILD)
        foreach(fuzzer ${F_UNPARSED_ARGUMENTS})
            add_executable(${fuzzer} ${fuzzer}.cpp)
            target_link_libraries(${fuzzer} PRIVATE ${F_LIBS})
            target_include_directories(${fuzzer} PRIVATE ${F_INCLUDES})
            target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer)
            tavori_warnings(${fuzzer})
        endforeach()
        return()
    endif()
    find_program(TAVORI_CLANGXX NAMES clang++ clang++-14)
    find_program(TAVORI_CLANG NAMES clang clang-14)
    if(NOT TAVORI_CLANGXX OR NOT TAVORI_CLANG)
        tavori_missing_tool("clang not found: the Qt fuzzers are not built")
        return()
    endif()
    set(fuzz_build ${PROJECT_BINARY_DIR}/qtfuzz)
    if(NOT TARGET tavori_qtfuzz)
        include(ExternalProject)
        ExternalProject_Add(tavori_qtfuzz
            SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/qtfuzz
            BINARY_DIR ${fuzz_build}
            CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
                -DCMAKE_CXX_COMPILER=${TAVORI_CLANGXX} -DCMAKE_C_COMPILER=${TAVORI_CLANG}
                -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
                -DTAVORI_ROOT=${PROJECT_SOURCE_DIR} -DTAVORI_WERROR=${TAVORI_WERROR} -DTAVORI_APP_ID=${TAVORI_APP_ID}
                -DTAVORI_DEFAULT_NAS_HOST=${TAVORI_DEFAULT_NAS_HOST}
                -DTAVORI_KEYCHAIN_SERVICE=${TAVORI_KEYCHAIN_SERVICE}
            BUILD_COMMAND ${CMAKE_COMMAND} --build ${fuzz_build} -j 4
            BUILD_ALWAYS ON
            INSTALL_COMMAND "")
    endif()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "tests/" "" prefix ${folder})
    string(REPLACE "/" "." prefix ${prefix})
    foreach(fuzzer ${F_UNPARSED_ARGUMENTS})
        set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${fuzzer}.corpus)
        file(MAKE_DIRECTORY ${corpus})
        set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${fuzzer})
        set(dictionary ${CMAKE_CURRENT_SOURCE_DIR}/${fuzzer}.dict)
        if(NOT IS_DIRECTORY ${seeds} OR NOT EXISTS ${dictionary})
            message(FATAL_ERROR "fuzzer ${fuzzer} needs its seed folder ${seeds} and dictionary ${dictionary}")
        endif()
        set(arguments -max_total_time=5 -rss_limit_mb=2048 -print_final_stats=1 -dict=${dictionary} ${corpus}
            ${seeds})
        add_test(NAME ${prefix}.${fuzzer} COMMAND ${fuzz_build}/${folder}/${fuzzer} ${arguments}
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${prefix}.${fuzzer} PROPERTIES TIMEOUT 120)
    endforeach()
endfunction()
