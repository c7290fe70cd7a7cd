# Cross-build for 64-bit Windows with Debian's clang++ and lld, against
# the same mingw-w64 headers and import libraries as the gcc build, and
# the posix gcc's C++ headers.  Wine runs the tests, as for the gcc build.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})

# clang's driver looks for libstdc++ and libgcc under a gcc version such as
# 12, but Debian names the folder 12-posix; ask the posix gcc where it is.
execute_process(COMMAND ${triple}-gcc-posix -print-libgcc-file-name
	OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
cmake_path(GET libgcc PARENT_PATH gcc_dir)
set(cxx_include ${gcc_dir}/include/c++)

# With the sysroot, the driver searches the mingw-w64 headers and libraries
# and none of the host's, and no C++ headers but those named here.
set(flags "--sysroot=/usr/${triple} -isystem ${cxx_include} -isystem ${cxx_include}/${triple} -isystem ${cxx_include}/backward")
set(CMAKE_C_FLAGS_INIT "--sysroot=/usr/${triple}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${gcc_dir}")
# LLVM's resource compiler, so that the resources too come from a second
# toolchain.
find_program(LLVM_WINDRES NAMES llvm-windres llvm-windres-14 REQUIRED)
set(CMAKE_RC_COMPILER ${LLVM_WINDRES})

# The driver adds the directories of LIBRARY_PATH to the link, and the
# preprocessor those of CPATH: keep the host's out.
set(host_paths env -u LIBRARY_PATH -u CPATH -u C_INCLUDE_PATH -u CPLUS_INCLUDE_PATH)
set(CMAKE_C_COMPILER_LAUNCHER ${host_paths})
set(CMAKE_CXX_COMPILER_LAUNCHER ${host_paths})
set(CMAKE_C_LINKER_LAUNCHER ${host_paths})
set(CMAKE_CXX_LINKER_LAUNCHER ${host_paths})
