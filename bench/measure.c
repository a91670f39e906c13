/* measure.c - runs one command and prints its wall time, peak memory and status.
 *
 * Usage: measure OUTPUT PROGRAM [ARG...]
 * Runs PROGRAM with its standard output sent to the file OUTPUT, waits for it,
 * and prints "WALL_NS MAXRSS_KIB STATUS" on one line. STATUS is the exit status,
 * or 128 + the signal that ended it.
 *
 * Why not measure from the Python harness: Linux carries the resident size of the
 * memory a process had before exec into its peak, and a child that Python forks
 * or spawns starts out in Python's memory, some megabytes. A child of this small
 * static program starts in a few pages, so the peak is the measured program's.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long NowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char* argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: measure OUTPUT PROGRAM [ARG...]\n");
        return 2;
    }
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        perror(argv[1]);
        return 2;
    }

    const long long start = NowNs();
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        if (dup2(out, STDOUT_FILENO) < 0) {
            _exit(126);
        }
        execv(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("wait4");
        return 2;
    }
    const long long wall = NowNs() - start;

    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    /* ru_maxrss is in KiB on Linux. */
    printf("%lld %ld %d\n", wall, usage.ru_maxrss, code);
    return 0;
}
