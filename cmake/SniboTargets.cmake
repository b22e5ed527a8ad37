# Warnings on the project's own code only; errors with SNIBO_WERROR (the presets turn
# it on), so that a build with another compiler or optimisation level still finishes.
function(snibo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(SNIBO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A GoogleTest executable registered with ctest. Tests run in their own scratch
# folder, with a fixed locale, on Qt's offscreen platform when they open windows.
# WINDOW tests get a main that runs them inside one QApplication; SESSION_BUS tests
# run inside a D-Bus session bus of their own (dbus-run-session).
function(snibo_add_gtest name)
  cmake_parse_arguments(ARG "WINDOW;SESSION_BUS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  snibo_warnings(${name})
  if(ARG_WINDOW)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} snibo_qt_test_main GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  set(workdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.work)
  file(MAKE_DIRECTORY ${workdir})
  set(command ${name})
  if(ARG_SESSION_BUS)
    set(command dbus-run-session -- $<TARGET_FILE:${name}>)
  endif()
  add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${workdir})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen"
    TIMEOUT 600)
endfunction()

# A program of the project's own code other than a test (a benchmark, a fuzz
# target): its sources with the project's warnings, linked with LIBS and, when given,
# LINK_OPTIONS.
function(snibo_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LINK_OPTIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  snibo_warnings(${name})
  target_link_options(${name} PRIVATE ${ARG_LINK_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# A layer of src/ as a static library of its own: NAME's sources with the project's
# warnings, and an include root that holds only this layer's headers, so that
# "web/download.h" is found by the libraries that link snibo_web and by nothing
# else; an include across the layers' order then fails to build. The root is
# <build>/layers/NAME with a link named after the layer's folder: to the folder
# itself, or, where two libraries share a folder, to each of the HEADERS given; FOLDER
# "." puts the HEADERS at the root itself (src/settings.h). No target has src/ on its
# include path. QT keeps Qt's automatic moc on.
function(snibo_layer name)
  cmake_parse_arguments(ARG "QT" "FOLDER" "SOURCES;HEADERS;PUBLIC;PRIVATE" ${ARGN})
  if(NOT DEFINED ARG_FOLDER)
    cmake_path(GET CMAKE_CURRENT_SOURCE_DIR FILENAME ARG_FOLDER)
  endif()
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  if(ARG_HEADERS)
    file(MAKE_DIRECTORY ${root}/${ARG_FOLDER})
    foreach(header IN LISTS ARG_HEADERS)
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${ARG_FOLDER}/${header} SYMBOLIC)
    endforeach()
  else()
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${ARG_FOLDER} SYMBOLIC)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  snibo_warnings(${name})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(NOT ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  endif()
endfunction()
