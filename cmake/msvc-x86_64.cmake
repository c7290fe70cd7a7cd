# The windows-msvc preset's toolchain: 64-bit Windows with the MSVC ABI.
# On a Windows host, Visual Studio's own cl, link, rc, mt and lib, as a
# Developer PowerShell (or Command Prompt) for x64 puts them on PATH, and
# the tests run the programs natively; elsewhere, LLVM's clang-cl and
# lld-link, with the tests under Wine (clang-cl-x86_64.cmake).
if(NOT CMAKE_HOST_WIN32)
	include(${CMAKE_CURRENT_LIST_DIR}/clang-cl-x86_64.cmake)
	return()
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER cl)
set(CMAKE_CXX_COMPILER cl)
set(CMAKE_LINKER link)
set(CMAKE_RC_COMPILER rc)
set(CMAKE_MT mt)
set(CMAKE_AR lib)
# No import libraries on every link: the start-up layer names KERNEL32's,
# made from its .def with lib.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
