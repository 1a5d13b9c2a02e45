/* LD_PRELOAD library giving pseudo-terminals the modem-control ioctls Wine's serial code needs,
 * and a record of a pty's control lines for the tests that have no real port to measure.
 * Every ioctl passes through; only TIOCMGET/TIOCMBIS/TIOCMBIC/TIOCMSET that a pty slave rejects
 * are emulated: DTR and RTS are remembered per tty, CTS, DSR and CD always read as on. A BREAK
 * (TIOCSBRK/TIOCCBRK, TCSBRK/TCSBRKP, tcsendbreak), which a pty takes and ignores, is passed on
 * and recorded too. With VELKA_PTYSHIM_LOG set, each change is a line of that file: its name
 * (SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK) and the CLOCK_MONOTONIC seconds it came. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* Pty slaves whose lines are tracked at once; the oldest slot is reused beyond that. */
#define SHIM_MAX_TTYS 16
/* Unix98 pty slaves (/dev/pts/N) use these device majors. */
#define PTY_SLAVE_MAJOR_FIRST 136
#define PTY_SLAVE_MAJOR_LAST 143
#define SHIM_OUTPUT_LINES (TIOCM_DTR | TIOCM_RTS)
#define SHIM_INPUT_LINES (TIOCM_CTS | TIOCM_DSR | TIOCM_CD)
/* Not a modem line: the BREAK state, kept beside them. */
#define SHIM_BREAK 0x10000
/* A log line: a name and a time. */
#define SHIM_LOG_LINE_SIZE 64
/* What a pty's tcsendbreak lasts, as a UART's: 0.25 s for duration 0, else tenths of seconds. */
#define SHIM_BREAK_DEFAULT_NS 250000000L
#define SHIM_BREAK_UNIT_NS 100000000L

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*sendbreak_fn)(int, int);

struct tty_lines {
    dev_t dev;
    int used;
    int bits;  /* TIOCM_DTR | TIOCM_RTS | SHIM_BREAK as last set */
    int known; /* the lines set at least once: a real port's start as its driver left them */
};

static ioctl_fn real_ioctl;
static sendbreak_fn real_tcsendbreak;
#ifdef __i386__
static ioctl_fn real_ioctl_time64;
#endif
static struct tty_lines ttys[SHIM_MAX_TTYS];
static unsigned next_slot;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void resolve_real(void) {
    if (!real_ioctl) real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (!real_tcsendbreak) real_tcsendbreak = (sendbreak_fn)dlsym(RTLD_NEXT, "tcsendbreak");
#ifdef __i386__
    if (!real_ioctl_time64) real_ioctl_time64 = (ioctl_fn)dlsym(RTLD_NEXT, "__ioctl_time64");
#endif
}

__attribute__((constructor)) static void shim_init(void) { resolve_real(); }

/* Device number of fd when it is a pty slave, else 0. */
static dev_t pty_slave_dev(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    unsigned maj = major(st.st_rdev);
    if (maj < PTY_SLAVE_MAJOR_FIRST || maj > PTY_SLAVE_MAJOR_LAST) return 0;
    return st.st_rdev;
}

/* Slot for dev, claimed on first use. Caller holds lock. */
static struct tty_lines* lines_for(dev_t dev) {
    for (unsigned i = 0; i < SHIM_MAX_TTYS; i++)
        if (ttys[i].used && ttys[i].dev == dev) return &ttys[i];
    struct tty_lines* t = &ttys[next_slot];
    next_slot = (next_slot + 1) % SHIM_MAX_TTYS;
    t->dev = dev;
    t->used = 1;
    t->bits = 0;
    t->known = 0;
    return t;
}

static void log_line(const char* text) {
    const char* path = getenv("VELKA_PTYSHIM_LOG");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, text, strlen(text));
    (void)n; /* a lost log line only shows up as a failed check in the test reading it */
    close(fd);
}

static void log_event(const char* name) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char text[SHIM_LOG_LINE_SIZE];
    snprintf(text, sizeof text, "%s %ld.%06ld\n", name, (long)ts.tv_sec, ts.tv_nsec / 1000L);
    log_line(text);
}

/* Each change once; a line's first setting is logged even where it changes nothing known. */
static void log_changes(struct tty_lines* t, int before, int touched) {
    int changed = (before ^ t->bits) | (touched & ~t->known);
    t->known |= touched;
    if (changed & TIOCM_DTR) log_event(t->bits & TIOCM_DTR ? "SETDTR" : "CLRDTR");
    if (changed & TIOCM_RTS) log_event(t->bits & TIOCM_RTS ? "SETRTS" : "CLRRTS");
    if (changed & SHIM_BREAK) log_event(t->bits & SHIM_BREAK ? "SETBREAK" : "CLRBREAK");
}

/* Carry out a modem-control request on dev's remembered lines. */
static int emulate(dev_t dev, unsigned long request, int* arg) {
    pthread_mutex_lock(&lock);
    struct tty_lines* t = lines_for(dev);
    int before = t->bits;
    int touched = request == TIOCMSET ? SHIM_OUTPUT_LINES : *arg & SHIM_OUTPUT_LINES;
    switch (request) {
    case TIOCMGET:
        *arg = (before & SHIM_OUTPUT_LINES) | SHIM_INPUT_LINES;
        touched = 0;
        break;
    case TIOCMBIS: t->bits = before | touched; break;
    case TIOCMBIC: t->bits = before & ~touched; break;
    default: t->bits = (before & ~SHIM_OUTPUT_LINES) | (*arg & SHIM_OUTPUT_LINES); break;
    }
    log_changes(t, before, touched);
    pthread_mutex_unlock(&lock);
    return 0;
}

/* Records the BREAK state of dev's line. */
static void set_break(dev_t dev, int on) {
    pthread_mutex_lock(&lock);
    struct tty_lines* t = lines_for(dev);
    int before = t->bits;
    t->bits = on ? before | SHIM_BREAK : before & ~SHIM_BREAK;
    log_changes(t, before, SHIM_BREAK);
    pthread_mutex_unlock(&lock);
}

/* A pty's kernel ends a timed BREAK at once; a UART's lasts its time. */
static void sleep_break(long ns) {
    struct timespec ts = {ns / 1000000000L, ns % 1000000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* TIOCSBRK/TIOCCBRK set and clear a BREAK; TCSBRK with 0 and TCSBRKP time one. */
static int is_break_request(unsigned long request, void* arg) {
    return request == TIOCSBRK || request == TIOCCBRK || request == TCSBRKP ||
           (request == TCSBRK && arg == NULL);
}

/* How long a timed BREAK lasts: TCSBRKP's argument counts tenths of a second. */
static long break_ns(unsigned long request, void* arg) {
    long tenths = request == TCSBRKP ? (long)(intptr_t)arg : 0;
    return tenths > 0 ? tenths * SHIM_BREAK_UNIT_NS : SHIM_BREAK_DEFAULT_NS;
}

static int is_modem_request(unsigned long request) {
    return request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC ||
           request == TIOCMSET;
}

/* Pass the call to real, then emulate the modem requests a pty slave does not support. */
static int shim_ioctl(ioctl_fn real, int fd, unsigned long request, void* arg) {
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    dev_t break_dev = is_break_request(request, arg) ? pty_slave_dev(fd) : 0;
    int timed = break_dev && request != TIOCSBRK && request != TIOCCBRK;
    if (timed) set_break(break_dev, 1);
    int ret = real(fd, request, arg);
    if (break_dev) {
        int err = errno;
        if (timed && ret == 0) sleep_break(break_ns(request, arg));
        if (timed || ret == 0) set_break(break_dev, request == TIOCSBRK);
        errno = err;
    }
    if (ret == 0 || !is_modem_request(request) || !arg) return ret;
    /* Only "not supported" is emulated: after a hang-up the pty fails with EIO, as a
       vanished USB adapter would, and that must reach the caller. */
    int err = errno;
    if (err != ENOTTY && err != EINVAL) return ret;
    dev_t dev = pty_slave_dev(fd);
    if (!dev) {
        errno = err;
        return ret;
    }
    return emulate(dev, request, (int*)arg);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    resolve_real();
    return shim_ioctl(real_ioctl, fd, request, arg);
}

#ifdef __i386__
/* 32-bit code built with 64-bit time_t (Wine's i386 ntdll.so among it) calls this name. */
int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    resolve_real();
    return shim_ioctl(real_ioctl_time64, fd, request, arg);
}
#endif

/* glibc's tcsendbreak issues its ioctl inside the library, where no preload reaches it. */
int tcsendbreak(int fd, int duration) {
    resolve_real();
    if (!real_tcsendbreak) {
        errno = ENOSYS;
        return -1;
    }
    dev_t dev = pty_slave_dev(fd);
    if (!dev) return real_tcsendbreak(fd, duration);
    set_break(dev, 1);
    int ret = real_tcsendbreak(fd, duration);
    if (ret == 0)
        sleep_break(duration <= 0 ? SHIM_BREAK_DEFAULT_NS : duration * SHIM_BREAK_UNIT_NS);
    int err = errno;
    set_break(dev, 0);
    errno = err;
    return ret;
}
