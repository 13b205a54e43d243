# The _apiprobe test module (_apiprobe.kvd, next to the console program so that tests can import
# it): probes of the native interface, one source per test area. It is built with every build and
# is never installed.
file(GLOB KV_APIPROBE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_apiprobe/*.cpp)
add_library(_apiprobe MODULE ${KV_APIPROBE_SOURCES})
target_link_libraries(_apiprobe PRIVATE kavrel316)
if(NOT KV_SANITIZE)
  target_link_options(_apiprobe PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_apiprobe PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
# The library also holds the module _apiprobe_datetime; the loader finds a module by file name,
# so that name is a link to the same file (one loaded library, one shared capsule pointer).
add_custom_command(TARGET _apiprobe POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E create_symlink _apiprobe.kvd _apiprobe_datetime.kvd
                   WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
