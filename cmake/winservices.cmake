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
  # _wmi catches std::bad_alloc. Where the library carries a private C++ runtime, the module
  # gets one too, with allocation operators of its own (Modules/_wmi/module_alloc.cpp); it
  # exports nothing but its init function, so that all of it binds within the module.
  if(kv_winmod STREQUAL "_wmi")
    if(KV_LINKER_TAKES_STATIC_CXX AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT KV_SANITIZE)
      target_compile_definitions(_wmi PRIVATE KV_PRIVATE_CXX_RUNTIME=1)
      target_link_options(_wmi PRIVATE -static-libstdc++ -static-libgcc
                          -Wl,--exclude-libs=libstdc++.a:libgcc.a:libgcc_eh.a)
    endif()
    file(WRITE ${CMAKE_BINARY_DIR}/generated/wmi_exports.map "{ global: KvInit__wmi; local: *; };\n")
    target_link_options(_wmi PRIVATE -Wl,--version-script=${CMAKE_BINARY_DIR}/generated/wmi_exports.map)
  endif()
  set_target_properties(${kv_winmod} PROPERTIES PREFIX "" SUFFIX ".kvd"
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()
