/*
 * memset and memcpy, which compilers call where the source names neither:
 * to set a large local array to zero, to copy a large structure.  Kept in
 * a static library of their own (startup/CMakeLists.txt), so that an
 * executable holds them only when its code calls them.
 *
 * Compiled without the compiler's knowledge of these functions
 * (-fno-builtin, and for GCC no loop distribution), which would turn
 * each loop below back into a call of the function itself; Visual
 * Studio's cl takes them as intrinsics unless told otherwise, and has no
 * such option for its recognition of loops: there the stores are
 * volatile, which no compiler may merge into a call.
 */
#include <stddef.h>

#if defined(_MSC_VER) && !defined(__clang__)
#pragma function(memset, memcpy)
typedef volatile unsigned char byte;
#else
typedef unsigned char byte;
#endif

extern "C" void *
memset(void *to, int value, size_t size)
{
	byte *bytes = static_cast<byte *>(to);

	for (size_t i = 0; i < size; ++i)
		bytes[i] = static_cast<unsigned char>(value);
	return to;
}

extern "C" void *
memcpy(void *to, const void *from, size_t size)
{
	byte *bytes = static_cast<byte *>(to);
	const unsigned char *source = static_cast<const unsigned char *>(from);

	for (size_t i = 0; i < size; ++i)
		bytes[i] = source[i];
	return to;
}
