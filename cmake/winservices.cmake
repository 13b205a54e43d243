# Three extension modules over the Windows stand-ins of the core library (windows/), each a
# .kvd file next to the console program where the import system looks for extension modules:
# _multiprocessing (shareable semaphores and the pipe helpers of the process library), _wmi
# (WMI queries, with the WMI service stand-in, which nothing else uses) and winchime (sounds
# and beeps).
foreach(kv_winmod _multiprocessing _wmi winchime)
  file(GLOB kv_winmod_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/${kv_winmod}/*.cpp)
  if(kv_winmod STREQUAL "_wmi")
    list(APPEND kv_winmod_sources ${CMAKE_SOURCE_DIR}/windows/winapi_wmi.cpp)
  endif()
  add_library(${kv_winmod} MODULE ${kv_winmod_sources})
  target_link_libraries(${kv_winmod} PRIVATE kavrel316)
  target_include_directories(${kv_winmod} PRIVATE ${CMAKE_SOURCE_DIR}/windows)
  if(NOT KV_SANITIZE)
    target_link_options(${kv_winmod} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${kv_winmod} PROPERTIES PREFIX "" SUFFIX ".kvd"
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()
