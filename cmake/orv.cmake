# Project-wide flags and the small helpers every module's CMakeLists uses.

add_library(orv_flags INTERFACE)
target_compile_options(orv_flags INTERFACE -Wall -Wextra)
if(ORV_WERROR)
  target_compile_options(orv_flags INTERFACE -Werror)
endif()
if(ORV_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(orv_flags INTERFACE ${_san})
  target_link_options(orv_flags INTERFACE ${_san})
endif()
if(ORV_FUZZ)
  # Coverage instrumentation for every module, not only the fuzz entry file,
  # so libFuzzer sees the branches of the code under test.
  target_compile_options(orv_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(ORV_TSAN)
  # Asio's fences are invisible to ThreadSanitizer; g++ says so once per unit.
  target_compile_options(orv_flags INTERFACE -fsanitize=thread -Wno-tsan)
  target_link_options(orv_flags INTERFACE -fsanitize=thread)
endif()

# orv_library(name SOURCES ... DEPS ...): a static library of one module; the
# include root is tunnel_service/, so headers are included as "module/file.h".
function(orv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/tunnel_service)
  target_link_libraries(${name} PUBLIC orv_flags ${A_DEPS})
endfunction()

# orv_tool(name SOURCES ... DEPS ...): a program for review by hand (screens
# written to PNG files); with ORV_TOOLS off, built only when named.
function(orv_tool name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(ORV_TOOLS)
    add_executable(${name} ${A_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE orv_flags ${A_DEPS})
endfunction()

# orv_test_headers(target pch deps...): the target's files start from headers
# parsed once, in `pch` (made on first use, from GoogleTest and `deps`): most
# of a test file's compile time goes into parsing the same few libraries.
set(ORV_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <algorithm> <chrono> <filesystem> <functional> <map>
    <memory> <optional> <string> <thread> <vector>)
function(orv_test_headers target pch)
  if(ORV_FUZZ)
    return()
  endif()
  if(NOT TARGET ${pch})
    file(WRITE ${CMAKE_BINARY_DIR}/${pch}.cpp "")
    add_library(${pch} OBJECT ${CMAKE_BINARY_DIR}/${pch}.cpp)
    target_link_libraries(${pch} PRIVATE orv_flags GTest::gtest GTest::gmock ${ARGN})
    set(headers ${ORV_TEST_PCH_HEADERS})
    if("fmt::fmt" IN_LIST ARGN)
      list(APPEND headers <fmt/format.h> <nlohmann/json.hpp>)
    endif()
    if("Qt6::Core" IN_LIST ARGN)
      list(APPEND headers <QCoro/QCoroTask> <QObject> <QPointer> <QString> <QStringList> <QTimer> <QTemporaryDir>)
    endif()
    if("Qt6::Widgets" IN_LIST ARGN)
      list(APPEND headers <QApplication> <QPainter> <QWidget>)
    endif()
    target_precompile_headers(${pch} PRIVATE ${headers})
    target_compile_options(${pch} PRIVATE -pthread)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
  # g++ takes a header's parse only under the same macros: some libraries'
  # flags bring -pthread (_REENTRANT), so every user of a parse gets it.
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# The service's namespace suites (labels netns and slow) with the programs they
# start: built first, they run while the rest of the tree builds.
add_custom_target(orv_namespace_suites)

# orv_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [ALONE filter]):
# a GoogleTest program whose cases CTest runs one by one; the cases the
# GoogleTest filter ALONE names run with no other test beside them.
function(orv_test name)
  cmake_parse_arguments(A "" "TIMEOUT;ALONE" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE orv_flags ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  orv_test_headers(${name} orv_test_pch fmt::fmt nlohmann_json::nlohmann_json)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  set(props LABELS "${A_LABELS}")
  if(A_TIMEOUT)
    list(APPEND props TIMEOUT ${A_TIMEOUT})
  endif()
  if(A_ALONE)
    gtest_discover_tests(${name} TEST_PREFIX "${name}." TEST_FILTER "-${A_ALONE}" DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
    gtest_discover_tests(${name} TEST_PREFIX "${name}." TEST_FILTER "${A_ALONE}" DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
  if("netns" IN_LIST A_LABELS OR "slow" IN_LIST A_LABELS)
    add_dependencies(orv_namespace_suites ${name})
  endif()
endfunction()

# orv_fuzz(name SOURCES ... DEPS ... CORPUS dir): with ORV_FUZZ a libFuzzer
# program run for a few seconds under CTest (label fuzz); otherwise the same
# entry point replays the seed corpus as an ordinary test.
add_custom_target(orv_fuzzers)
function(orv_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE orv_flags ${A_DEPS})
  if(ORV_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(orv_fuzzers ${name})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    add_test(NAME ${name}
             COMMAND sh -c "rm -rf '${work}' && cp -r '${A_CORPUS}' '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=8 -timeout=5 -rss_limit_mb=2048 '${work}'")
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${A_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS unit)
  endif()
endfunction()

# The desktop program shares no code with the service. Its modules are included
# from the repository root ("ui/core/result.h", "vantle/transport.h").
#
# orv_ui_library(name SOURCES ... DEPS ...): a static library of one UI module.
function(orv_ui_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC orv_flags ${A_DEPS})
endfunction()

# orv_ui_test(name SOURCES ... DEPS ... [GUI] [LABELS ...] [CASES filter] [TIMEOUT s]
#             [ENVIRONMENT VAR=value]): a GoogleTest program on a Qt event loop
# (QCoreApplication, or an offscreen QApplication with GUI). The cases the
# GoogleTest filter CASES names are CTest tests of their own ("*": all).
function(orv_ui_test name)
  cmake_parse_arguments(A "GUI" "TIMEOUT;ENVIRONMENT;CASES" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # moc only where a file declares a meta-object: otherwise it compiles an
  # empty unit with the precompiled headers, seconds for nothing.
  foreach(src IN LISTS A_SOURCES)
    file(STRINGS ${src} meta REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
    if(meta)
      set_target_properties(${name} PROPERTIES AUTOMOC ON)
      break()
    endif()
  endforeach()
  if(A_GUI)
    target_link_libraries(${name} PRIVATE orv_ui_gui_test_main)
  else()
    target_link_libraries(${name} PRIVATE orv_ui_core_test_main)
  endif()
  target_link_libraries(${name} PRIVATE orv_flags ${A_DEPS} GTest::gtest GTest::gmock)
  if(A_GUI)
    orv_test_headers(${name} orv_ui_gui_test_pch Qt6::Widgets QCoro6::Core)
  else()
    orv_test_headers(${name} orv_ui_core_test_pch Qt6::Core QCoro6::Core)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  set(filter)
  if(A_CASES)
    # One CTest test per case, each with its own limit: for cases that each
    # take seconds (a whole program started, threads, every language), which
    # together would take a good part of one limit on a loaded machine. The
    # test mains pick the offscreen platform themselves, so ENVIRONMENT holds
    # one variable (a list would be split by the discovery).
    set(props LABELS "${A_LABELS}")
    if(A_TIMEOUT)
      list(APPEND props TIMEOUT ${A_TIMEOUT})
    endif()
    if(A_ENVIRONMENT)
      list(APPEND props ENVIRONMENT "${A_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." TEST_FILTER "${A_CASES}" EXTRA_ARGS --gtest_brief=1
                         DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    if(A_CASES STREQUAL "*")
      return()
    endif()
    # The other cases, together.
    set(filter "--gtest_filter=-${A_CASES}")
  endif()
  # One CTest test per program, not per case: the cases run on virtual time, so
  # starting Qt (under the sanitizers) once per case would cost more than the
  # cases themselves. A failing case is named in the program's output.
  # A whole program takes longer than one case: on a fresh machine, where
  # CTest has no timings yet, the programs start first (COST) and the short
  # cases fill in around them, instead of one long program running last.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 ${filter})
  set(env "QT_QPA_PLATFORM=offscreen")
  if(A_ENVIRONMENT)
    list(APPEND env "${A_ENVIRONMENT}")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" ENVIRONMENT "${env}" COST 30)
  if(A_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()
