# The _asyncloop extension module (_asyncloop.kvd, next to the console program where the
# import system looks for extension modules): futures and tasks for the event-loop package.
# It reads and writes event-loop fields of the core's thread and interpreter states.
file(GLOB KV_ASYNCLOOP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_asyncloop/*.cpp)
add_library(_asyncloop MODULE ${KV_ASYNCLOOP_SOURCES})
target_link_libraries(_asyncloop PRIVATE kavrel316)
if(NOT KV_SANITIZE)
  target_link_options(_asyncloop PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_asyncloop PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
