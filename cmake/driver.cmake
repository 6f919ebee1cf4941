# Driver code is freestanding C++20: no exceptions, no RTTI, no runtime support calls, and warnings
# are errors. The freestanding check in tests/ keeps its undefined symbols to an allowlist.
set(NVRAM_DRIVER_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  -fno-asynchronous-unwind-tables -Wall -Wextra -Werror)

# In the PE32+ image build: no stack probes (no runtime provides __chkstk), every function and
# object in its own section so the linker drops what the images never reach, and the frame size
# of every function written beside its object (the stack report reads them).
set(NVRAM_PE_DRIVER_FLAGS -Oz -DSIGVERIFY_COMPACT_HASHES -mno-stack-arg-probe -ffunction-sections -fdata-sections -fstack-usage
    -Wno-macro-redefined)

set(NVRAM_DRIVER_LIBS "" CACHE INTERNAL "")
set(NVRAM_VARSTORE_LIBS "" CACHE INTERNAL "")
# One entry per driver library, LIB:DIR:DEPS (DEPS comma-separated), for the layering check.
set(NVRAM_DRIVER_GRAPH "" CACHE INTERNAL "")

# add_driver_library(NAME DIR [DEPENDENCIES...]): one static library of every .cpp in DIR (and
# its subdirectories), or an interface library while DIR has no sources yet.
function(add_driver_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_compile_options(${name} PRIVATE ${NVRAM_DRIVER_FLAGS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
    set(NVRAM_DRIVER_LIBS ${NVRAM_DRIVER_LIBS} ${name} CACHE INTERNAL "")
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  string(REPLACE ";" "," deps "${ARGN}")
  set(NVRAM_DRIVER_GRAPH ${NVRAM_DRIVER_GRAPH} "${name}:${dir}:${deps}" CACHE INTERNAL "")
  if(NOT name STREQUAL "drv_sigverify")
    set(NVRAM_VARSTORE_LIBS ${name} ${NVRAM_VARSTORE_LIBS} CACHE INTERNAL "")
  endif()
endfunction()
