# The _overlapped extension module (_overlapped.kvd, next to the console program where the
# import system looks for extension modules): overlapped operations and completion ports
# over the stand-ins of the core library (windows/).
add_library(_overlapped MODULE ${CMAKE_SOURCE_DIR}/Modules/_overlapped/overlappedmodule.cpp)
target_link_libraries(_overlapped PRIVATE kavrel316)
target_include_directories(_overlapped PRIVATE ${CMAKE_SOURCE_DIR}/windows)
if(NOT KV_SANITIZE)
  target_link_options(_overlapped PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_overlapped PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
