/* Writes a benchmark input to standard output: the counts, then COUNT
 * numbers split evenly between the two groups. Each shape is one a user may
 * feed, and each has its own white space:
 *
 *   plain       0..1000, ten to a line
 *   mixed       signs, numbers up to the 32-bit edges, mixed white space
 *   split       group A in 0..499 and group B in 500..1000: YES
 *   rsplit      group A in 500..1000 and group B in 0..499, tabs: YES
 *   ascending   0, 1, 2, ... across both groups, CRLF line ends: YES
 *   descending  COUNT down to 1 across both groups, one to a line: YES
 *   uniform     uniform over the whole 32-bit range, mixed white space
 *   digits      single digits, group A 0..4 and group B 5..9: YES
 *   equal       one number over and over, tabs and line ends: NO
 *   signed7     seven-digit numbers, each with a '+' or '-', mixed white
 *               space
 *   down8       eight-digit numbers counting down, one to a line, CRLF
 *   widths      widths 1 to 10 at random, signs at random, mixed white space
 *   oneline     the same numbers on one line with no line end, one blank
 *               between them
 *   cases       COUNT small cases back to back, for --all: each of one to
 *               four numbers a group, in 0..1000, one case to a line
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

enum shape {
    plain, mixed, split, rsplit, ascending, descending, uniform, digits, equal, signed7, down8,
    widths, oneline, cases
};

static const char *const shapes[] = {"plain",   "mixed",   "split",  "rsplit",  "ascending",
                                     "descending", "uniform", "digits", "equal", "signed7",
                                     "down8",   "widths",  "oneline", "cases"};

/* Mixed white space: mostly blanks, now and then a tab, a line end or two. */
static const char *gap(uint64_t r) {
    static const char *gaps[] = {" ", " ", " ", "  ", "\t", "\n", "\r\n", " \t "};
    return gaps[(r >> 56) % 8];
}

int main(int argc, char **argv) {
    int kind = -1;
    for (int k = 0; argc == 3 && k < (int)(sizeof shapes / sizeof *shapes); ++k)
        if (strcmp(argv[1], shapes[k]) == 0)
            kind = k;
    if (kind < 0) {
        fprintf(stderr, "usage: gen plain|mixed|split|rsplit|ascending|descending|uniform|"
                        "digits|equal|signed7|down8|widths|oneline|cases COUNT\n");
        return 2;
    }
    const long long count = atoll(argv[2]);
    if (kind == cases) {
        for (long long i = 0; i < count; ++i) {
            if (used > sizeof out - 128)
                flush();
            const uint64_t r = next();
            const int a = 1 + (int)(r % 4), b = 1 + (int)((r >> 8) % 4);
            put_number(a);
            put(" ");
            put_number(b);
            for (int k = 0; k < a + b; ++k) {
                put(" ");
                put_number((int64_t)((r >> (16 + 4 * k)) % 1001));
            }
            put("\n");
        }
        flush();
        return fflush(stdout) == 0 ? 0 : 1;
    }
    const long long count_a = count / 2;
    put_number(count_a);
    put(" ");
    put_number(count - count_a);
    put(kind == oneline ? " " : "\n");
    for (long long i = 0; i < count; ++i) {
        if (used > sizeof out - 64)
            flush();
        const uint64_t r = next();
        const int in_a = i < count_a;
        switch (kind) {
        case plain:
            put_number((int64_t)(r % 1001));
            put(i % 10 == 9 ? "\n" : " ");
            break;
        case split:
        case rsplit:
            put_number((int64_t)(r % 500) + ((in_a == (kind == split)) ? 0 : 500));
            put(kind == rsplit ? "\t" : i % 10 == 9 ? "\n" : " ");
            break;
        case ascending:
            put_number(i);
            put(i % 10 == 9 ? "\r\n" : " ");
            break;
        case descending:
            put_number(count - i);
            put("\n");
            break;
        case uniform:
            put_number((int32_t)(uint32_t)(r >> 16));
            put(gap(r));
            break;
        case digits:
            put_number((int64_t)(r % 5) + (in_a ? 0 : 5));
            put(i % 20 == 19 ? "\n" : " ");
            break;
        case equal:
            put_number(271828);
            put(i % 8 == 7 ? "\n" : "\t");
            break;
        case signed7:
            put((r >> 62) & 1 ? "-" : "+");
            put_number((int64_t)(1000000 + (r >> 16) % 9000000));
            put(gap(r));
            break;
        case down8:
            put_number(99999999 - i % 90000000);
            put("\r\n");
            break;
        case widths:
        case oneline: {
            /* The least number of each width, and how many there are. */
            static const int64_t least[] = {0,      10,      100,      1000,      10000,
                                            100000, 1000000, 10000000, 100000000, 1000000000};
            static const int64_t many[] = {10,       90,        900,        9000,
                                           90000,    900000,    9000000,    90000000,
                                           900000000, 1147483648};
            const int width = (int)(r % 10);
            const uint64_t sign = (r >> 60) % 3;
            put(sign == 0 ? "-" : sign == 1 ? "+" : "");
            put_number(least[width] + (int64_t)((r >> 16) % (uint64_t)many[width]));
            put(kind == oneline ? " " : gap(r));
            break;
        }
        default: { /* mixed */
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
            put(gap(r));
        }
        }
    }
    flush();
    return fflush(stdout) == 0 ? 0 : 1;
}
