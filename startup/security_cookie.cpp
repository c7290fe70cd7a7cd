/*
 * The stack's security cookie, for the MSVC-ABI builds, whose compilers
 * guard each frame that holds an array (/GS): they store the cookie,
 * mixed with the stack pointer, below the frame's return address, and
 * before returning pass it to __security_check_cookie.
 *
 * The loader, Windows' and Wine's alike, gives the cookie a random value
 * as it maps the image, when the load configuration names it and it
 * still holds its default: so the runtime need not.  That configuration
 * is what the C runtime would otherwise bring; its pointer to the cookie
 * is also what gives the image base relocations, without which Windows
 * loads an executable at its preferred address, ASLR or not.
 *
 * A cookie found changed means the frame was overrun: the process ends
 * at once, with nothing flushed, as Windows ends one whose check fails.
 *
 * clang-cl calls the check as it calls any function.  Visual Studio's cl
 * calls it after the frame's return value is in RAX, and expects it kept,
 * which the C runtime's check, in assembly, does: there the frames are not
 * guarded (/GS-, CMakeLists.txt), and the cookie is only what the load
 * configuration names.
 */
#include <stdint.h>

#include "kernel32.h"

extern "C" uintptr_t __security_cookie = 0x00002B992DDFA232;

extern "C" void
__security_check_cookie(uintptr_t cookie)
{
	if (cookie == __security_cookie)
		return;
	TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
	ExitProcess(STATUS_STACK_BUFFER_OVERRUN);
}

/* IMAGE_LOAD_CONFIG_DIRECTORY64, up to the fields that name the cookie. */
struct load_configuration {
	uint32_t size, time_date_stamp;
	uint16_t major_version, minor_version;
	uint32_t global_flags_clear, global_flags_set, critical_section_timeout;
	uint64_t decommit_free_block_threshold, decommit_total_free_threshold;
	uint64_t lock_prefix_table, maximum_allocation_size, virtual_memory_threshold;
	uint64_t process_affinity_mask;
	uint32_t process_heap_flags;
	uint16_t csd_version, dependent_load_flags;
	uint64_t edit_list;
	uintptr_t *security_cookie;
	uint64_t se_handler_table, se_handler_count;
};

/* The linker makes the image's load configuration of this symbol. */
extern "C" const load_configuration _load_config_used = {
	sizeof(load_configuration), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	&__security_cookie, 0, 0,
};
