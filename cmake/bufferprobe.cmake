# The _bufferprobe test module (_bufferprobe.kvd, next to the console program so that tests can
# import it): the ndarray exporter and the functions that drive the core's buffer functions. It
# is built with every build and is never installed.
file(GLOB KV_BUFFERPROBE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_bufferprobe/*.cpp)
add_library(_bufferprobe MODULE ${KV_BUFFERPROBE_SOURCES})
target_link_libraries(_bufferprobe PRIVATE kavrel316)
if(NOT KV_SANITIZE)
  target_link_options(_bufferprobe PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_bufferprobe PROPERTIES PREFIX "" SUFFIX ".kvd" CXX_VISIBILITY_PRESET hidden
                      VISIBILITY_INLINES_HIDDEN ON
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
