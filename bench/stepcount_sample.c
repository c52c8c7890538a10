/* stepcount_sample THREADS ROUNDS: a program whose count of instructions
 * is the same on every run and in every address layout, for stepcount's
 * own test. The main thread and each of THREADS more run ROUNDS rounds of
 * the branches stepcount must follow: conditional jumps, a jump table,
 * calls through a pointer, returns, a direct jump back into its own path,
 * and a string store with a rep prefix.
 *
 * The threads are made with the clone system call itself and use no C
 * library, and the main thread ends with a thread's exit, not the
 * process's: so no thread waits for another, and the count does not
 * depend on how the threads were scheduled. Linux on x86-64 only. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>

enum { MOST_THREADS = 8, STACK = 1 << 16 };

static char stacks[MOST_THREADS][STACK] __attribute__((aligned(16)));
static unsigned char areas[MOST_THREADS + 1][256];

static unsigned long twice(unsigned long x) {
    return 2 * x + 1;
}
static unsigned long thrice(unsigned long x) {
    return 3 * x ^ 5;
}
static unsigned long (*volatile calls[2])(unsigned long) = {twice, thrice};

/* Fills `n` bytes with rep stosb: one instruction, n iterations. */
static void fill(unsigned char *to, unsigned long n, int byte) {
    __asm__ volatile("rep stosb" : "+D"(to), "+c"(n) : "a"(byte) : "memory");
}

__attribute__((noinline)) static unsigned long rounds(unsigned long n, unsigned char *area) {
    unsigned long x = n;
    for (unsigned long i = 0; i < n; i++) {
        switch ((x ^ i) % 5) { /* a jump table at -O2 */
        case 0:
            x += 7;
            break;
        case 1:
            x ^= x >> 3;
            break;
        case 2:
            x *= 3;
            break;
        case 3:
            x -= i;
            break;
        default:
            x = calls[i & 1](x);
            break;
        }
        if (i % 16 == 0)
            fill(area, 64 + i % 128, (int)x);
    }
    return x;
}

/* A thread's whole life: its rounds, then its exit, in a loop that comes
 * back to itself by a direct jump, as a C library's thread exit does. */
__attribute__((noreturn, used)) static void thread_body(unsigned long n, unsigned char *area) {
    area[0] = (unsigned char)rounds(n, area);
    for (;;)
        __asm__ volatile("syscall" : : "a"(SYS_exit), "D"(0) : "rcx", "r11", "memory");
}

/* clone(2) as the kernel takes it; the child starts on `top` in
 * thread_body(n, area), with r12 and r13 kept across the call. */
static long spawn(char *top, unsigned long n, unsigned char *area) {
    register unsigned long keep_n __asm__("r12") = n;
    register unsigned char *keep_area __asm__("r13") = area;
    register long child_tid __asm__("r10") = 0;
    register long tls __asm__("r8") = 0;
    long result;
    __asm__ volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "mov %%r12, %%rdi\n\t"
        "mov %%r13, %%rsi\n\t"
        "call thread_body\n"
        "1:"
        : "=a"(result)
        : "a"(SYS_clone),
          "D"(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM),
          "S"(top), "d"(0), "r"(child_tid), "r"(tls), "r"(keep_n), "r"(keep_area)
        : "rcx", "r11", "memory");
    return result;
}

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    const int threads = atoi(argv[1]);
    const unsigned long n = strtoul(argv[2], NULL, 10);
    if (threads < 0 || threads > MOST_THREADS)
        return 2;
    for (int t = 0; t < threads; t++)
        if (spawn(stacks[t] + STACK, n, areas[t + 1]) < 0)
            return 1;
    thread_body(n, areas[0]);
}
