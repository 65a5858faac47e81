include(GoogleTest)

# topup_add_test(NAME [SINGLE_THREADED] SOURCES ... LIBS ... [DEFINITIONS ...] [DEPENDS ...]): one
# GoogleTest binary, its cases registered with CTest; with compile definitions of its own, and
# built after the targets it DEPENDS on (the modules it loads, the binary it runs). Nothing
# without BUILD_TESTING, so that building the bot alone needs no test package. SINGLE_THREADED:
# the test's process never starts a second thread (nor does it run the bot), so ThreadSanitizer
# has nothing to check in it and the TSan build leaves it out; in the builds without a sanitizer
# a thread it starts after all aborts it.
function(topup_add_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "SINGLE_THREADED" "" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM topup_pch_test)
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_SINGLE_THREADED)
    if(TOPUP_TSAN)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
    if(NOT TOPUP_SANITIZE)
      target_link_libraries(${name} PRIVATE topup_single_thread)
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TOPUP_MODULES_DIR=${TOPUP_MODULES_DIR}")
endfunction()

# An installed bot keeps its host library and its modules under <prefix>/lib/topup-bot: the binary
# finds the library by its RUNPATH ($ORIGIN/../lib/topup-bot) and the modules beside it, so the
# tree may be installed, or moved, anywhere.
set(TOPUP_INSTALL_LIBDIR lib/topup-bot)

# topup_add_module(NAME PATH SOURCES ...): a plug-in module loaded by its dotted PATH. Only its entry
# point is exported; Boost and host headers come in with default visibility through the prelude.
function(topup_add_module name dotted_path)
  add_library(${name} MODULE ${ARGN})
  string(REPLACE "." "/" rel ${dotted_path})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(base ${rel} NAME)
  # From the module's installed folder back up to the host library's.
  file(RELATIVE_PATH up /${TOPUP_INSTALL_LIBDIR}/modules/${dir} /${TOPUP_INSTALL_LIBDIR})
  set_target_properties(${name} PROPERTIES
    PREFIX "" OUTPUT_NAME ${base}
    LIBRARY_OUTPUT_DIRECTORY ${TOPUP_MODULES_DIR}/${dir}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "$ORIGIN/${up}"
    TOPUP_MODULE_DIR ${dir})
  target_link_libraries(${name} PRIVATE topup_host)
  target_precompile_headers(${name} REUSE_FROM topup_pch_module)
endfunction()

# topup_install_module(NAME): installs a module of the bot (the tests' own modules never are).
function(topup_install_module name)
  get_target_property(dir ${name} TOPUP_MODULE_DIR)
  install(TARGETS ${name} LIBRARY DESTINATION ${TOPUP_INSTALL_LIBDIR}/modules/${dir})
endfunction()
