// The floor: arith_table's 136 bytes written with the write system call
// and the process ended with exit_group, with no C runtime at all.
// Built with -nostdlib -static; x86-64 Linux only.

static const char text[] =
	"1+3 = 4\n1-3 = -2\n1*3 = 3\n1/3 = 0\n1+1 = 2\n1* (1+3) = 4\n1*  1+3  = 4\n"
	"5+2 = 7\n5-2 = 3\n5*2 = 10\n5/2 = 2\n5+1 = 6\n5* (5+2) = 35\n5*  5+2  = 27\n";

static long
syscall3(long number, long a, long b, long c)
{
	long result;
	asm volatile("syscall"
	             : "=a"(result)
	             : "a"(number), "D"(a), "S"(b), "d"(c)
	             : "rcx", "r11", "memory");
	return result;
}

extern "C" [[noreturn]] void
_start()
{
	syscall3(1, 1, reinterpret_cast<long>(text), sizeof text - 1); // write
	for (;;)
		syscall3(231, 14, 0, 0); // exit_group
}
