/* bare.c - a process that does nothing, or only sleeps.
 *
 * Usage: bare [N]
 * Without N it ends at once: linked static, it measures what starting and ending
 * any process costs, which no program can go below. With N it sleeps N times
 * 500 ms the way mirelo waits for an answer, which shows how late the platform
 * wakes a sleeper: time that is the platform's, not mirelo's.
 */
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    const int sleeps = argc > 1 ? atoi(argv[1]) : 0;
    for (int i = 0; i < sleeps; ++i) {
        usleep(500000);
    }
    return 0;
}
