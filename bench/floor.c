/* The floors sepcheck is measured against: the fastest plain passes over
 * the same bytes.
 *
 *   floor          read(2) in 256 KiB blocks, as sepcheck reads, and a look
 *                  at every byte: a count of the digits, with AVX2 where the
 *                  processor has it and SSE2 otherwise, kept in byte-wide
 *                  counters that are summed every 255 rounds (widening each
 *                  byte's count to 64 bits, as a compiler's own loop does,
 *                  runs about 2.5 times slower)
 *   floor --sse2   the same with SSE2 only
 *   floor --avx512 the same with an AVX-512 count: a mask of the digits of
 *                  64 bytes, counted
 *   floor --copy   read(2) alone: the kernel's copy, touching nothing
 *   floor --threads N
 *                  the parallel floor: N threads, each with pread(2) on a slice
 *                  of its own of a regular file and the same look at every byte
 *   floor --map    the mapped floor: a regular file mapped whole and the same
 *                  look at every byte, where it lies, one thread
 *   floor --map-threads N
 *                  the same by N threads, each over a slice of its own of the
 *                  one map
 *
 * From a pipe, every form first widens the pipe to the block's size, as
 * sepcheck does, so that the pipe's floor is this program at the end of
 * the same pipe. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <immintrin.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char block[1 << 18] __attribute__((aligned(64)));

static uint64_t digits_sse2(const char *p, size_t n) {
    uint64_t total = 0;
    const __m128i below = _mm_set1_epi8('0' - 1), above = _mm_set1_epi8('9' + 1);
    while (n >= 16) {
        size_t rounds = n / 16 < 255 ? n / 16 : 255;
        __m128i counts = _mm_setzero_si128();
        for (size_t i = 0; i < rounds; ++i, p += 16) {
            const __m128i b = _mm_load_si128((const __m128i *)p);
            const __m128i d = _mm_and_si128(_mm_cmpgt_epi8(b, below), _mm_cmplt_epi8(b, above));
            counts = _mm_sub_epi8(counts, d);
        }
        n -= rounds * 16;
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        total += (uint64_t)_mm_cvtsi128_si64(sums) +
                 (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
    for (; n > 0; --n)
        total += (unsigned char)(*p++ - '0') < 10;
    return total;
}

__attribute__((target("avx2"))) static uint64_t digits_avx2(const char *p, size_t n) {
    uint64_t total = 0;
    const __m256i below = _mm256_set1_epi8('0' - 1), above = _mm256_set1_epi8('9' + 1);
    while (n >= 32) {
        size_t rounds = n / 32 < 255 ? n / 32 : 255;
        __m256i counts = _mm256_setzero_si256();
        for (size_t i = 0; i < rounds; ++i, p += 32) {
            const __m256i b = _mm256_load_si256((const __m256i *)p);
            const __m256i d =
                _mm256_and_si256(_mm256_cmpgt_epi8(b, below), _mm256_cmpgt_epi8(above, b));
            counts = _mm256_sub_epi8(counts, d);
        }
        n -= rounds * 32;
        const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
        total += (uint64_t)_mm256_extract_epi64(sums, 0) + (uint64_t)_mm256_extract_epi64(sums, 1) +
                 (uint64_t)_mm256_extract_epi64(sums, 2) + (uint64_t)_mm256_extract_epi64(sums, 3);
    }
    return total + digits_sse2(p, n);
}

/* The same with AVX-512: a mask of the digits of 64 bytes, counted. */
__attribute__((target("avx512f,avx512bw,popcnt"))) static uint64_t digits_avx512(const char *p,
                                                                               size_t n) {
    uint64_t total = 0;
    const __m512i zero = _mm512_set1_epi8('0'), ten = _mm512_set1_epi8(10);
    for (; n >= 64; n -= 64, p += 64)
        total += (uint64_t)__builtin_popcountll(
            _mm512_cmplt_epu8_mask(_mm512_sub_epi8(_mm512_load_si512(p), zero), ten));
    return total + digits_avx2(p, n);
}

struct slice {
    off_t from, to;
    uint64_t (*count)(const char *, size_t);
    uint64_t digits;
    int failed;
};

static void *count_slice(void *arg) {
    struct slice *s = arg;
    char *buffer = aligned_alloc(64, sizeof block);
    if (!buffer) {
        s->failed = 1;
        return NULL;
    }
    for (off_t at = s->from; at < s->to;) {
        const size_t want = s->to - at < (off_t)sizeof block ? (size_t)(s->to - at) : sizeof block;
        const ssize_t n = pread(0, buffer, want, at);
        if (n <= 0) {
            s->failed = n < 0;
            break;
        }
        s->digits += s->count(buffer, (size_t)n);
        at += n;
    }
    free(buffer);
    return NULL;
}

static int threaded(int jobs, uint64_t (*count)(const char *, size_t)) {
    struct stat st;
    if (jobs < 1 || jobs > 1024 || fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "floor: --threads needs 1 to 1024 and a regular file on standard input\n");
        return 2;
    }
    struct slice slices[1024];
    pthread_t threads[1024];
    const off_t each = (st.st_size + jobs - 1) / jobs;
    uint64_t digits = 0;
    int failed = 0;
    for (int i = 0; i < jobs; ++i) {
        slices[i] = (struct slice){i * each, (i + 1) * each < st.st_size ? (i + 1) * each : st.st_size,
                                   count, 0, 0};
        if (pthread_create(&threads[i], NULL, count_slice, &slices[i]) != 0) {
            perror("floor");
            return 1;
        }
    }
    for (int i = 0; i < jobs; ++i) {
        pthread_join(threads[i], NULL);
        digits += slices[i].digits;
        failed |= slices[i].failed;
    }
    if (failed) {
        perror("floor");
        return 1;
    }
    printf("%llu\n", (unsigned long long)digits);
    return 0;
}

/* The mapped floors: the file mapped once, whole, and each slice looked at
 * where it lies, with no advice, as the plainest mapped reader would. */
struct view_slice {
    const char *from;
    size_t size;
    uint64_t (*count)(const char *, size_t);
    uint64_t digits;
};

static void *count_view(void *arg) {
    struct view_slice *s = arg;
    /* The loads of the counts want 64-byte alignment: the head a byte at a
     * time. */
    const char *p = s->from;
    size_t n = s->size;
    for (; n > 0 && ((uintptr_t)p & 63) != 0; --n)
        s->digits += (unsigned char)(*p++ - '0') < 10;
    s->digits += s->count(p, n);
    return NULL;
}

static int mapped(int jobs, uint64_t (*count)(const char *, size_t)) {
    struct stat st;
    if (jobs < 1 || jobs > 1024 || fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        fprintf(stderr, "floor: --map needs 1 to 1024 threads and a regular file on standard input\n");
        return 2;
    }
    const char *base = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, 0, 0);
    if (base == MAP_FAILED) {
        perror("floor");
        return 1;
    }
    struct view_slice slices[1024];
    pthread_t threads[1024];
    const size_t size = (size_t)st.st_size, each = (size + jobs - 1) / jobs;
    uint64_t digits = 0;
    for (int i = 0; i < jobs; ++i) {
        const size_t from = i * each < size ? i * each : size;
        const size_t to = from + each < size ? from + each : size;
        slices[i] = (struct view_slice){base + from, to - from, count, 0};
        if (jobs > 1 && pthread_create(&threads[i], NULL, count_view, &slices[i]) != 0) {
            perror("floor");
            return 1;
        }
    }
    if (jobs == 1)
        count_view(&slices[0]);
    for (int i = 0; i < jobs; ++i) {
        if (jobs > 1)
            pthread_join(threads[i], NULL);
        digits += slices[i].digits;
    }
    munmap((void *)base, size);
    printf("%llu\n", (unsigned long long)digits);
    return 0;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    const int copy = strcmp(mode, "--copy") == 0;
    uint64_t (*count)(const char *, size_t) =
        strcmp(mode, "--sse2") != 0 && __builtin_cpu_supports("avx2") ? digits_avx2 : digits_sse2;
    if (strcmp(mode, "--avx512") == 0) {
        if (!__builtin_cpu_supports("avx512bw")) {
            fprintf(stderr, "floor: this processor has no AVX-512\n");
            return 2;
        }
        count = digits_avx512;
    }
    if (strcmp(mode, "--threads") == 0)
        return threaded(argc > 2 ? atoi(argv[2]) : 0, count);
    if (strcmp(mode, "--map") == 0)
        return mapped(1, count);
    if (strcmp(mode, "--map-threads") == 0)
        return mapped(argc > 2 ? atoi(argv[2]) : 0, count);
#ifdef F_SETPIPE_SZ
    struct stat st;
    if (fstat(0, &st) == 0 && S_ISFIFO(st.st_mode))
        (void)fcntl(0, F_SETPIPE_SZ, (int)sizeof block);
#endif
    uint64_t digits = 0;
    ssize_t n;
    while ((n = read(0, block, sizeof block)) > 0)
        if (!copy)
            digits += count(block, (size_t)n);
    if (n < 0) {
        perror("floor");
        return 1;
    }
    printf("%llu\n", (unsigned long long)digits);
    return 0;
}
