# Install the core built in CORE_BUILD into a fresh prefix under WORK, then configure, build
# and run the project in SOURCE against it, as a C++ user would:
#   cmake -DCORE_BUILD=... -DSOURCE=... -DWORK=... -DRUN=program [-DEXPECT=file] -P consumer.cmake
# With EXPECT, the program must print exactly that file's text.
foreach(var CORE_BUILD SOURCE WORK RUN)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "consumer.cmake: pass -D${var}=...")
  endif()
endforeach()
foreach(var CORE_BUILD SOURCE WORK)
  get_filename_component(${var} "${${var}}" ABSOLUTE)
endforeach()

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${code}): ${command}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
step(${CMAKE_COMMAND} --install "${CORE_BUILD}" --prefix "${WORK}/prefix")
step(${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}/build" -DCMAKE_PREFIX_PATH=${WORK}/prefix
  -DCMAKE_BUILD_TYPE=Release)
step(${CMAKE_COMMAND} --build "${WORK}/build")
if(NOT DEFINED EXPECT)
  step("${WORK}/build/${RUN}")
  return()
endif()
execute_process(COMMAND "${WORK}/build/${RUN}" RESULT_VARIABLE code OUTPUT_VARIABLE printed)
message("${printed}")
file(READ "${EXPECT}" expected)
if(NOT code EQUAL 0 OR NOT printed STREQUAL expected)
  message(FATAL_ERROR "${RUN} exited with ${code}; it should print exactly:\n${expected}")
endif()
