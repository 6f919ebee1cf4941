# Cross build of the two SMM driver images as PE32+ files: clang targeting x86-64 Windows (the
# firmware ABI and object format), archives by llvm-ar, images linked by lld-link. Nothing of the
# host is built with it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-windows-gnu)
set(CMAKE_C_FLAGS_INIT "--target=x86_64-w64-windows-gnu")
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-w64-windows-gnu")
find_program(NVRAM_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(NVRAM_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_AR ${NVRAM_LLVM_AR} CACHE FILEPATH "" FORCE)
# No C runtime to link a test program against: the compiler checks build a static library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
