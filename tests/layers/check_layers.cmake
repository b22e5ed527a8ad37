# Runs the cases of CASES (written by this folder's CMakeLists.txt): each
# preprocesses a translation unit that only includes one header (where each include
# is found is all that matters here), once with the include path of a library that
# must not see it and once with that of one that must.
set(failures "")

function(compile_include header dirs out_result out_output)
  set(flags "")
  foreach(dir IN LISTS dirs)
    list(APPEND flags -I${dir})
  endforeach()
  execute_process(
    COMMAND ${CXX} -std=c++20 -fPIC -E -o /dev/null ${flags} -include ${header} -x c++ /dev/null
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

function(check_layer header library library_dirs seer seer_dirs)
  compile_include(${header} "${seer_dirs}" result output)
  if(NOT result EQUAL 0)
    string(APPEND failures "${seer} should compile an include of ${header}:\n${output}\n")
  endif()
  compile_include(${header} "${library_dirs}" result output)
  string(REPLACE "." "\\." pattern "${header}")
  if(result EQUAL 0)
    string(APPEND failures "${library} compiles an include of ${header}, across the layers\n")
  elseif(NOT output MATCHES "${pattern}: No such file|'${pattern}' file not found")
    string(APPEND failures "${library} fails on ${header} for another reason than not finding it:\n${output}\n")
  else()
    message(STATUS "${library} does not see ${header}; ${seer} does")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

include(${CASES})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
