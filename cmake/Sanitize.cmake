# -DTAVORI_SANITIZE=ON: every target of the tree built with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer, the first undefined behaviour ending the program as a memory fault does.
#
# The sanitizers' options and the leak suppressions (cmake/sanitizer/lsan.supp) are compiled into
# every executable, so they hold wherever a program starts: under ctest, as a child a test starts
# (the program itself, the NAS simulator, the tunnel peer), or by hand. ASAN_OPTIONS, LSAN_OPTIONS
# and UBSAN_OPTIONS in the environment still add to them.
option(TAVORI_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(TAVORI_SANITIZE)
    set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_compile_options(${flags})
    add_link_options(${flags})

    set(suppressions_file ${CMAKE_CURRENT_LIST_DIR}/sanitizer/lsan.supp)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${suppressions_file})
    file(STRINGS ${suppressions_file} lines REGEX "^leak:")
    string(JOIN "\\n" TAVORI_LSAN_SUPPRESSIONS ${lines})
    find_file(TAVORI_SOFTWARE_GL_DRIVER swrast_dri.so PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri
        NO_DEFAULT_PATH)
    if(NOT TAVORI_SOFTWARE_GL_DRIVER)
        set(TAVORI_SOFTWARE_GL_DRIVER "")
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitizer/defaults.c.in ${CMAKE_BINARY_DIR}/sanitizer-defaults.c @ONLY)
    add_library(tavori_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/sanitizer-defaults.c)
    set_target_properties(tavori_sanitizer_defaults PROPERTIES AUTOMOC OFF)
    # Targets declared from here on carry the defaults; a library's copy is never pulled into a
    # program that has its own.
    link_libraries(tavori_sanitizer_defaults)
endif()
