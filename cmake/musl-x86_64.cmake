# Host build against musl instead of glibc: Debian's musl-tools puts musl's
# headers, start files and libc.a in front of the compiler's own through a
# specs file.  Only C headers (<stdio.h>, not <cstdio>) build this way:
# libstdc++'s wrappers are configured for glibc.
set(MUSL_SPECS /usr/lib/x86_64-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${MUSL_SPECS})
	message(FATAL_ERROR "${MUSL_SPECS} not found: install musl-tools and musl-dev")
endif()

set(CMAKE_CXX_COMPILER g++)
# CMake passes the compile flags to the link step as well.
set(CMAKE_CXX_FLAGS_INIT "-specs=${MUSL_SPECS}")
