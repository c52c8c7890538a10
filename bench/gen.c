/* Writes a benchmark input to standard output: the counts, then COUNT
 * numbers split evenly between the two groups.
 *
 *   gen plain COUNT   numbers in 0..1000, ten to a line
 *   gen mixed COUNT   signs, numbers up to the 32-bit edges, mixed white space
 *   gen split COUNT   like plain, but group A in 0..499 and group B in
 *                     500..1000, so that the answer is YES
 *
 * The numbers come from a fixed xorshift generator, so every run writes the
 * same bytes. Digits are written by hand: printf would make the generator,
 * not the programs measured, the slow part of a long stream. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint64_t state = 0x9E3779B97F4A7C15u;

static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static char out[1 << 16];
static size_t used;

static void flush(void) {
    if (fwrite(out, 1, used, stdout) != used) {
        perror("gen");
        exit(1);
    }
    used = 0;
}

static void put(const char *s) {
    while (*s)
        out[used++] = *s++;
}

static void put_number(int64_t v) {
    char digits[24];
    int n = 0;
    uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    if (v < 0)
        out[used++] = '-';
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    while (n)
        out[used++] = digits[--n];
}

int main(int argc, char **argv) {
    const char *kind = argc == 3 ? argv[1] : "";
    const int mixed = strcmp(kind, "mixed") == 0, split = strcmp(kind, "split") == 0;
    if (!mixed && !split && strcmp(kind, "plain") != 0) {
        fprintf(stderr, "usage: gen plain|mixed|split COUNT\n");
        return 2;
    }
    const long long count = atoll(argv[2]);
    const long long count_a = count / 2;
    static const char *gaps[] = {" ", " ", " ", "  ", "\t", "\n", "\r\n", " \t "};
    put_number(count_a);
    put(" ");
    put_number(count - count_a);
    put("\n");
    for (long long i = 0; i < count; ++i) {
        if (used > sizeof out - 64)
            flush();
        const uint64_t r = next();
        if (!mixed) {
            const int v = split ? (int)(r % 500) + (i < count_a ? 0 : 500) : (int)(r % 1001);
            put_number(v);
            put(i % 10 == 9 ? "\n" : " ");
            continue;
        }
        int64_t v;
        switch (r % 8) {
        case 0: v = INT32_MAX - (int64_t)((r >> 40) % 3); break;
        case 1: v = INT32_MIN + (int64_t)((r >> 40) % 3); break;
        case 2: case 3: v = (int32_t)(uint32_t)(r >> 16); break;
        default: v = (int64_t)((r >> 16) % 200001) - 100000; break;
        }
        if (v >= 0 && (r >> 60) == 0)
            put("+");
        put_number(v);
        put(gaps[(r >> 56) % 8]);
    }
    flush();
    return fflush(stdout) == 0 ? 0 : 1;
}
