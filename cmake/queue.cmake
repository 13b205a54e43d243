# The _queue extension module (_queue.kvd, next to the console program where the import
# system looks for extension modules): the simple FIFO queue between threads.
add_library(_queue MODULE ${CMAKE_SOURCE_DIR}/Modules/_queue/queuemodule.cpp)
target_link_libraries(_queue PRIVATE kavrel316)
if(NOT KV_SANITIZE)
  target_link_options(_queue PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_queue PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
