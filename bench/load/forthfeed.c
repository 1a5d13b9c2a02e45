/* forthfeed.c: the minimal feeder of bench_boards.py, the least a line-by-line handshake with
 * a Forth costs: each line of standard input goes to the pty named, with a CR, and the next
 * goes once the bytes after its echo hold gforth's prompt, " ok" or " compiled" and a line
 * end. Prints the seconds from the first line to the last prompt. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kLineSize = 4096, kAnswerSize = 65536 };

static int HasPrompt(const char* p, size_t n) {
    static const char* const kPrompts[] = {" ok", " compiled"};
    for (size_t k = 0; k < 2; ++k) {
        const size_t m = strlen(kPrompts[k]);
        for (size_t i = 0; i + m < n; ++i)
            if (memcmp(p + i, kPrompts[k], m) == 0 && (p[i + m] == '\r' || p[i + m] == '\n'))
                return 1;
    }
    return 0;
}

static double Now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) return perror(argv[1]), 2;
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);
    static char szLine[kLineSize + 1], abAnswer[kAnswerSize];
    const double dStart = Now();
    while (fgets(szLine, kLineSize, stdin)) {
        size_t n = strlen(szLine);
        if (n && szLine[n - 1] == '\n') szLine[n - 1] = '\r';
        if (write(fd, szLine, n) != (ssize_t)n) return perror("write"), 2;
        size_t nGot = 0;
        /* The echo is the line without its CR: the prompt is looked for after it. */
        while (nGot < n - 1 || !HasPrompt(abAnswer + n - 1, nGot - (n - 1))) {
            if (nGot == sizeof abAnswer) return fputs("answer too long\n", stderr), 2;
            const ssize_t r = read(fd, abAnswer + nGot, sizeof abAnswer - nGot);
            if (r <= 0) return perror("read"), 2;
            nGot += (size_t)r;
        }
    }
    printf("%.6f\n", Now() - dStart);
    return 0;
}
