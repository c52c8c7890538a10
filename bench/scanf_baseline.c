/* The program a user writes first: scanf("%d") for every number, keeping
 * each group's extremes. The baseline for how fast reading numbers is with
 * the C library alone. */
#include <limits.h>
#include <stdio.h>

int main(void) {
    int count_a, count_b, value;
    int max_a = INT_MIN, min_a = INT_MAX, max_b = INT_MIN, min_b = INT_MAX;
    if (scanf("%d %d", &count_a, &count_b) != 2)
        return 1;
    for (int i = 0; i < count_a; ++i) {
        if (scanf("%d", &value) != 1)
            return 1;
        if (value > max_a) max_a = value;
        if (value < min_a) min_a = value;
    }
    for (int i = 0; i < count_b; ++i) {
        if (scanf("%d", &value) != 1)
            return 1;
        if (value > max_b) max_b = value;
        if (value < min_b) min_b = value;
    }
    fputs(count_a <= 0 || count_b <= 0 || max_a < min_b || max_b < min_a ? "YES\n" : "NO\n", stdout);
    return 0;
}
