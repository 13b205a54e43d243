# The _internalprobe test module (_internalprobe.kvd, next to the console program so that tests can
# import it): probes of the library's internal interfaces, one source per test area, and a second
# build of the evaluation loop that can be installed as an interpreter's frame evaluator. It reads
# internal layouts through the internal headers. It is built with every build and never installed.
file(GLOB KV_INTERNALPROBE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_internalprobe/*.cpp)
add_library(_internalprobe MODULE ${KV_INTERNALPROBE_SOURCES})
target_link_libraries(_internalprobe PRIVATE kavrel316)
target_include_directories(_internalprobe PRIVATE ${CMAKE_SOURCE_DIR}/Include/internal
                           ${CMAKE_SOURCE_DIR}/Include ${CMAKE_SOURCE_DIR}/windows
                           ${CMAKE_BINARY_DIR}/generated)
# The loop's handlers come from the generated instruction tables.
add_dependencies(_internalprobe kavrel316)
if(KV_COMPUTED_GOTO)
  target_compile_definitions(_internalprobe PRIVATE KV_USE_COMPUTED_GOTO=1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${CMAKE_SOURCE_DIR}/Modules/_internalprobe/eval_loop_counting.cpp
                                PROPERTIES COMPILE_OPTIONS "--param=max-goto-duplication-insns=32")
  endif()
endif()
if(NOT KV_SANITIZE)
  target_link_options(_internalprobe PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_internalprobe PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
