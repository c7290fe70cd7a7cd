# Cross-build for 64-bit Windows with the MSVC ABI, as Visual Studio
# builds, from LLVM 14's own tools: clang-cl and lld-link, llvm-rc for the
# resources and llvm-dlltool for KERNEL32's import library.  No Windows
# SDK and no Visual C++ headers or libraries: the project's start-up layer
# is the C runtime, with headers of its own (startup/).  Wine runs the
# tests, as for the mingw-w64 builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(llvm_bin /usr/lib/llvm-14/bin)
set(triple x86_64-pc-windows-msvc)
set(CMAKE_C_COMPILER ${llvm_bin}/clang-cl)
set(CMAKE_CXX_COMPILER ${llvm_bin}/clang-cl)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_LINKER ${llvm_bin}/lld-link)
set(CMAKE_AR ${llvm_bin}/llvm-lib)
set(CMAKE_RC_COMPILER ${llvm_bin}/llvm-rc)
set(CMAKE_MT ${llvm_bin}/llvm-mt)
set(CMAKE_DLLTOOL ${llvm_bin}/llvm-dlltool)

# No import libraries on every link, and none of the host's headers: the
# compiler's own (<stdarg.h>, <limits.h>, ...) and the project's.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CMake's test link of the compiler wants a C runtime, which there is not.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Tests and try_run() run the .exe files under Wine.
find_program(WINE_EXECUTABLE wine)
if(WINE_EXECUTABLE)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
endif()
