/* Preloaded into sepcheck by the end-to-end tests. SEPCHECK_FAIL names the
 * call to break:
 *   fstat   fstat on standard input fails with EIO
 *   lseek   lseek on standard input fails with EIO
 *   write0  write to standard output takes nothing and reports no error
 *   slowread  each read of standard input waits a tenth of a second first
 *   read2   the second read of standard input, and every one after it, fails
 *           with EIO, as a failing disk would
 *   slowpread each pread of standard input waits a fiftieth of a second first
 *   change  right after the first pread that meets the end of its file, as
 *           another writer might, appends SEPCHECK_APPEND to the file at
 *           SEPCHECK_PATH, or cuts it to SEPCHECK_SIZE bytes
 *   cutmap  right after the first mmap of a file, as another writer might
 *           while it is mapped, cuts the file at SEPCHECK_PATH to
 *           SEPCHECK_SIZE bytes
 * Every other call goes through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* A 32-bit program built with 64-bit offsets calls the "64" forms of the
 * calls that take an offset or a struct stat, under the plain names here:
 * the real call to find is the same form. */
static const char *real_name(const char *plain, const char *wide) {
    return sizeof(off_t) > sizeof(long) ? wide : plain;
}

static int failing(const char *call) {
    const char *which = getenv("SEPCHECK_FAIL");
    return which && strcmp(which, call) == 0;
}

int fstat(int fd, struct stat *st) {
    static int (*real)(int, struct stat *);
    if (fd == 0 && failing("fstat")) {
        errno = EIO;
        return -1;
    }
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, real_name("fstat", "fstat64"));
    return real(fd, st);
}

off_t lseek(int fd, off_t offset, int whence) {
    static off_t (*real)(int, off_t, int);
    if (fd == 0 && failing("lseek")) {
        errno = EIO;
        return -1;
    }
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, real_name("lseek", "lseek64"));
    return real(fd, offset, whence);
}

ssize_t write(int fd, const void *data, size_t size) {
    static ssize_t (*real)(int, const void *, size_t);
    if (fd == 1 && size > 0 && failing("write0"))
        return 0;
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "write");
    return real(fd, data, size);
}

ssize_t read(int fd, void *data, size_t size) {
    static ssize_t (*real)(int, void *, size_t);
    if (fd == 0 && failing("slowread")) {
        const struct timespec pause = {0, 100000000};
        nanosleep(&pause, NULL);
    }
    static int reads;
    if (fd == 0 && failing("read2") && ++reads >= 2) {
        errno = EIO;
        return -1;
    }
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "read");
    return real(fd, data, size);
}

ssize_t pread(int fd, void *data, size_t size, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (fd == 0 && failing("slowpread")) {
        const struct timespec pause = {0, 20000000};
        nanosleep(&pause, NULL);
    }
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, real_name("pread", "pread64"));
    const ssize_t n = real(fd, data, size, offset);
    if (!failing("change"))
        return n;
    /* Several threads read at once: the first to meet the end changes the
     * file, once. */
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static int changed;
    struct stat st;
    pthread_mutex_lock(&lock);
    if (!changed && fstat(fd, &st) == 0 && offset + (off_t)size >= st.st_size) {
        changed = 1;
        const char *path = getenv("SEPCHECK_PATH"), *append = getenv("SEPCHECK_APPEND");
        if (append) {
            const int out = open(path, O_WRONLY | O_APPEND);
            if (out < 0 || write(out, append, strlen(append)) < 0)
                abort();
            close(out);
        } else if (truncate(path, atoll(getenv("SEPCHECK_SIZE"))) != 0) {
            abort();
        }
    }
    pthread_mutex_unlock(&lock);
    return n;
}

/* By the system call itself, and uninstrumented: a sanitizer's runtime
 * maps memory through this before it is ready for instrumented code or for
 * dlsym. Only a map of a file goes on to look at the environment. */
__attribute__((no_sanitize("address", "thread", "undefined"))) void *
mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
#ifdef SYS_mmap2 /* a 32-bit system: SYS_mmap takes its arguments through a pointer */
    void *const p =
        (void *)syscall(SYS_mmap2, addr, length, prot, flags, fd, (long)(offset / 4096));
#else
    void *const p = (void *)syscall(SYS_mmap, addr, length, prot, flags, fd, offset);
#endif
    if (fd < 0 || p == MAP_FAILED)
        return p;
    static int cut;
    if (failing("cutmap") && !__atomic_exchange_n(&cut, 1, __ATOMIC_SEQ_CST) &&
        truncate(getenv("SEPCHECK_PATH"), atoll(getenv("SEPCHECK_SIZE"))) != 0)
        abort();
    return p;
}
