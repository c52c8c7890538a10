/* peak COMMAND: runs COMMAND with sh and prints the peak resident memory of
 * its largest process in KiB. A small program of its own, because a child
 * forked from a large one (Python, say) starts out with the parent's memory
 * counted as its own. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: peak COMMAND\n");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        perror("peak: fork");
        return 1;
    }
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", argv[1], (char *)NULL);
        perror("peak: exec");
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        perror("peak: wait");
        return 1;
    }
    fprintf(stderr, "%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
