/* stepcount COMMAND [ARG...]: runs COMMAND under ptrace, one instruction
 * at a time, and prints on standard error how many user instructions it
 * ran: every thread and every child process, from the first instruction
 * after exec (the dynamic loader's) to the last (the exit system call).
 * That is what `perf stat -e instructions:u` counts, for a machine whose
 * perf has no counters and whose instructions valgrind cannot run
 * (AVX-512).
 *
 * A string instruction with a rep prefix traps once per iteration under
 * single-stepping, with the instruction pointer left on it until the last;
 * the processor's counter retires it once. So a step counts only when it
 * moved the instruction pointer. Two things a measured program does not do
 * would count wrong: a jump to itself counts nothing, and the entry to a
 * signal handler counts one.
 *
 * The count goes to standard error, last, as
 *
 *   stepcount: N instructions, S steps, T threads, X s (R steps/s)
 *
 * and the status is the command's. Linux on x86-64 only. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A thread being stepped: where its last step left it. */
struct thread {
    pid_t tid;
    int started; /* its first stop, a SIGSTOP for a new one, is past */
    unsigned long ip;
};

static struct thread *threads;
static size_t used, room;
static unsigned long long made; /* threads and processes seen, the first included */

static void die(const char *what) {
    fprintf(stderr, "stepcount: %s: %s\n", what, strerror(errno));
    exit(125);
}

/* The thread of `tid`, added unstarted if it is new. Few threads, and the
 * last one found is nearly always the next, so a plain search serves. */
static struct thread *thread_of(pid_t tid) {
    static size_t last;
    if (last < used && threads[last].tid == tid)
        return &threads[last];
    for (size_t i = 0; i < used; i++)
        if (threads[i].tid == tid)
            return &threads[last = i];
    if (used == room) {
        room = room ? 2 * room : 16;
        threads = realloc(threads, room * sizeof *threads);
        if (!threads)
            die("realloc");
    }
    threads[used] = (struct thread){tid, 0, 0};
    made++;
    return &threads[last = used++];
}

static void forget(struct thread *t) {
    *t = threads[--used];
}

static unsigned long ip_of(pid_t tid) {
    errno = 0;
    const long ip = ptrace(PTRACE_PEEKUSER, tid, offsetof(struct user, regs.rip), 0);
    if (ip == -1 && errno)
        die("PTRACE_PEEKUSER");
    return (unsigned long)ip;
}

/* Steps `tid` once more, passing it `sig` if not 0. A thread may be gone
 * by now (killed with its process): its exit comes through wait. */
static void step(pid_t tid, int sig) {
    if (ptrace(PTRACE_SINGLESTEP, tid, 0, sig) == -1 && errno != ESRCH)
        die("PTRACE_SINGLESTEP");
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: stepcount COMMAND [ARG...]\n");
        return 2;
    }
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, 0, 0) == -1)
            die("PTRACE_TRACEME");
        execvp(argv[1], argv + 1);
        fprintf(stderr, "stepcount: %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid)
        die("waitpid");
    if (!WIFSTOPPED(status)) /* the exec failed, and the child said why */
        return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
    /* Stopped after the exec, on the dynamic loader's first instruction. */
    if (ptrace(PTRACE_SETOPTIONS, pid, 0,
               PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) == -1)
        die("PTRACE_SETOPTIONS");
    struct thread *first = thread_of(pid);
    first->started = 1;
    first->ip = ip_of(pid);
    step(pid, 0);

    unsigned long long instructions = 0, steps = 0;
    int result = 125;
    while (used) {
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR)
                continue;
            die("waitpid");
        }
        struct thread *t = thread_of(tid);
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == pid)
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            forget(t);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        const int sig = WSTOPSIG(status);
        if (status >> 16 == PTRACE_EVENT_EXIT) {
            /* A thread that ends by its own system call ran it as its
             * last instruction; one ended with its process did not. */
            errno = 0;
            const long call =
                ptrace(PTRACE_PEEKUSER, tid, offsetof(struct user, regs.orig_rax), 0);
            if (errno)
                die("PTRACE_PEEKUSER");
            if (call == SYS_exit || call == SYS_exit_group)
                instructions++, steps++;
            step(tid, 0);
        } else if (status >> 16) {
            /* A thread or a process made: the new one comes to its first
             * stop of its own; this one goes on with its system call. */
            step(tid, 0);
        } else if (!t->started && sig == SIGSTOP) {
            /* A new thread's first stop, at the instruction after its
             * clone: none of its own has run yet. */
            t->started = 1;
            t->ip = ip_of(tid);
            step(tid, 0);
        } else if (sig == SIGTRAP) {
            const unsigned long ip = ip_of(tid);
            steps++;
            instructions += ip != t->ip;
            t->ip = ip;
            step(tid, 0);
        } else {
            step(tid, sig); /* a signal of its own, passed on */
        }
    }
    const double took = now() - start;
    fprintf(stderr, "stepcount: %llu instructions, %llu steps, %llu threads, %.2f s (%.3g steps/s)\n",
            instructions, steps, made, took, steps / took);
    return result;
}
