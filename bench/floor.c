/* The reading floor: reads standard input with read(2) in 1 MiB blocks and
 * looks at every byte once, counting digits. Built with -O3, so that the
 * compiler vectorises the count; sepcheck cannot read its input faster. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
    static unsigned char block[1 << 20];
    unsigned long long digits = 0;
    ssize_t n;
    while ((n = read(0, block, sizeof block)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            digits += (unsigned char)(block[i] - '0') < 10;
    if (n < 0) {
        perror("floor");
        return 1;
    }
    printf("%llu\n", digits);
    return 0;
}
