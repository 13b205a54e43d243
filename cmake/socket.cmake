# The _socket and select extension modules (_socket.kvd, select.kvd, next to the console
# program where the import system looks for extension modules). Both reach the host's
# sockets only through the Windows sockets stand-in of the core library (windows/).
file(GLOB KV_SOCKET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/socket/*.cpp)
add_library(_socket MODULE ${KV_SOCKET_SOURCES})
file(GLOB KV_SELECT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/select/*.cpp)
add_library(select MODULE ${KV_SELECT_SOURCES})
foreach(kv_netmod _socket select)
  target_link_libraries(${kv_netmod} PRIVATE kavrel316)
  target_include_directories(${kv_netmod} PRIVATE ${CMAKE_SOURCE_DIR}/windows)
  set_target_properties(${kv_netmod} PROPERTIES PREFIX "" SUFFIX ".kvd"
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()
