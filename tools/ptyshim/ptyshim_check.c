/* Check of libvelkapty.so, run with it preloaded: modem requests on a pty are emulated and
 * logged, a BREAK however it is sent is logged with its time, everything else (other fds,
 * other requests, a hung-up pty) passes through untouched.
 * Run with LD_PRELOAD set to the shim and VELKA_PTYSHIM_LOG naming a scratch file. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define CHECK_LOG_LINES 32
#define IN_LINES (TIOCM_CTS | TIOCM_DSR | TIOCM_CD)

static int failed, passed;

static void expect(int ok, const char* what) {
    if (ok) {
        passed++;
    } else {
        failed++;
        printf("FAIL: %s (errno %d)\n", what, errno);
    }
}

static int open_pty(int* master) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0 || grantpt(*master) || unlockpt(*master)) return -1;
    return open(ptsname(*master), O_RDWR | O_NOCTTY);
}

static int get_lines(int fd) {
    int bits = -1;
    return ioctl(fd, TIOCMGET, &bits) == 0 ? bits : -1;
}

/* One modem request on the pty and the lines TIOCMGET must report afterwards. */
struct step {
    unsigned long request;
    int arg;
    int lines;
    const char* what;
};

static const struct step steps[] = {
    {TIOCMBIS, TIOCM_DTR, TIOCM_DTR | IN_LINES, "TIOCMBIS raises DTR"},
    {TIOCMBIS, TIOCM_DTR, TIOCM_DTR | IN_LINES, "raising DTR again changes nothing"},
    {TIOCMSET, TIOCM_RTS, TIOCM_RTS | IN_LINES, "TIOCMSET replaces DTR with RTS"},
    {TIOCMBIS, TIOCM_RI, TIOCM_RTS | IN_LINES, "input lines cannot be set"},
    {TIOCMBIC, TIOCM_RTS | TIOCM_CTS, IN_LINES, "TIOCMBIC drops RTS, CTS stays on"},
    {TIOCMSET, TIOCM_DTR | TIOCM_RTS, TIOCM_DTR | TIOCM_RTS | IN_LINES, "TIOCMSET both"},
};
/* The names logged, in order; each line also has its time. */
static const char* const expected_log[] = {
    "SETDTR",   "CLRDTR",   "SETRTS", "CLRRTS", "SETDTR", "SETRTS", /* the steps */
    "CLRRTS",                                                       /* a first TIOCMBIC */
    "SETBREAK", "CLRBREAK",                                         /* TIOCSBRK, TIOCCBRK */
    "SETBREAK", "CLRBREAK",                                         /* tcsendbreak */
};
#define EXPECTED_LINES (sizeof expected_log / sizeof expected_log[0])
#define BREAK_MIN_SECONDS 0.24 /* tcsendbreak(fd, 0): a quarter of a second, as a UART's */

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Each log line's name and time: the count of lines read. */
static size_t read_log(const char* path, char names[][16], double* times) {
    FILE* f = fopen(path, "r");
    size_t n = 0;
    while (f && n < CHECK_LOG_LINES && fscanf(f, "%15s %lf", names[n], &times[n]) == 2)
        n++;
    if (f) fclose(f);
    return n;
}

int main(void) {
    const char* log_path = getenv("VELKA_PTYSHIM_LOG");
    FILE* f = log_path ? fopen(log_path, "w") : NULL;
    if (!f) {
        printf("VELKA_PTYSHIM_LOG must name a writable file\n");
        return 2;
    }
    fclose(f);
    int master, other_master;
    int pty = open_pty(&master), other = open_pty(&other_master);
    expect(pty >= 0 && other >= 0, "open two ptys");

    expect(get_lines(pty) == IN_LINES, "fresh pty: CTS DSR CD on, DTR RTS off");
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        int arg = steps[i].arg;
        expect(ioctl(pty, steps[i].request, &arg) == 0, steps[i].what);
        expect(get_lines(pty) == steps[i].lines, steps[i].what);
    }
    expect(get_lines(other) == IN_LINES, "second pty keeps its own lines");

    /* A line first set to what the shim assumed is still a change a real port may see. */
    int third_master;
    int third = open_pty(&third_master);
    int rts = TIOCM_RTS;
    expect(third >= 0 && ioctl(third, TIOCMBIC, &rts) == 0, "a first TIOCMBIC");
    expect(ioctl(third, TIOCMBIC, &rts) == 0, "a second TIOCMBIC changes nothing");
    expect(ioctl(pty, TIOCSBRK, 0) == 0 && ioctl(pty, TIOCSBRK, 0) == 0, "TIOCSBRK, twice");
    expect(get_lines(pty) == (TIOCM_DTR | TIOCM_RTS | IN_LINES), "a BREAK is no modem line");
    expect(ioctl(pty, TIOCCBRK, 0) == 0, "TIOCCBRK");
    double before_break = now();
    expect(tcsendbreak(pty, 0) == 0, "tcsendbreak");
    expect(now() - before_break >= BREAK_MIN_SECONDS, "tcsendbreak lasts as a UART's");

    int queued = -1;
    expect(ioctl(pty, TIOCINQ, &queued) == 0 && queued == 0, "TIOCINQ passes through");
    int pipefd[2];
    expect(pipe(pipefd) == 0, "pipe");
    errno = 0;
    expect(get_lines(pipefd[0]) == -1 && errno == ENOTTY, "non-tty fd keeps ENOTTY");

    close(master);
    errno = 0;
    expect(get_lines(pty) == -1 && errno == EIO, "hung-up pty reports EIO");

    char names[CHECK_LOG_LINES][16];
    double times[CHECK_LOG_LINES];
    size_t n = read_log(log_path, names, times);
    int same = n == EXPECTED_LINES;
    for (size_t i = 0; same && i < n; i++)
        same = strcmp(names[i], expected_log[i]) == 0 && (i == 0 || times[i] >= times[i - 1]);
    expect(same, "log holds each change once, in order, with its time");
    expect(n == EXPECTED_LINES && times[n - 1] - times[n - 2] >= BREAK_MIN_SECONDS,
           "the log times the BREAK");

    printf("%s: %d passed, %d failed\n", sizeof(void*) == 4 ? "ptyshim32" : "ptyshim64", passed,
           failed);
    return failed ? 1 : 0;
}
