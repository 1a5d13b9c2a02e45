// main.cpp: velka-load's command line. Every file, and all that the files include, is
// read and checked before the first byte goes out; then the files go up one after the
// other, each line waiting for the board's answer, and with --interactive the line stays
// open as a terminal. Whatever ends it, the port's and the console's settings are put back.
#include "load.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

namespace {

constexpr char kUsage[] = R"(Usage: velka-load [options] FILE...

Uploads each FILE (- for standard input) to a Nivor board as Velka does: blank lines,
leading blanks, comments and the loader directives are left out, and every line waits for
the board's answer, which ends at its CR; an answer holding "~" rejects the line and stops
everything. Another Forth board's rules are named with --board, or given with --ok and
--error.

  -d, --device DEV     a serial device (/dev/ttyUSB0, /dev/serial/by-id/...; on Windows
                       COM7 or \\.\COM12); HOST:PORT, a network serial server carrying
                       the line over raw TCP; or rfc2217://HOST:PORT, one speaking Telnet
                       with the serial port settings of RFC 2217, which set its port's
                       rate (IPv6 as [ADDR]:PORT) (default: $VELKA_DEVICE; on Windows,
                       else the port saved in VELKA.SET in this directory)
      --sim            upload to the simulated board, started for this run
  -b, --baud RATE      9600, 19200, 38400, 57600 or 115200 (default: the rate saved in
                       VELKA.SET in this directory, else 19200); always 8 data bits, no
                       parity, one stop bit, no flow control
  -t, --timeout SECS   give up on a line whose answer has not ended in SECS seconds
                       (default 10; 0 waits for ever)
  -v, --visible        show every line with its number, and the board's answer
  -i, --interactive    after the files (or with none) stay connected as a terminal,
                       whatever became of them: lines are edited, then sent with Return
      --raw            with -i: keys go to the board as typed, Ctrl+C too (Ctrl-T switches)
      --hex            with -i: the board's bytes shown as hexadecimal, "0d 0a "
      --watch          with -i: when a file of the last upload (or one it includes) is
                       saved, that upload goes again once the files have been still for
                       0.2 s; a save during an upload starts one more after it
  -l, --log FILE       append to FILE, each line stamped with the time of day, what the
                       board sent, every line sent, and the session's events
      --board NAME     the board's rules: nivor (the default, or $VELKA_BOARD), gforth,
                       pforth; --board list shows what each holds
      --ok TEXT        (repeatable) an answer is accepted once TEXT has come after the
                       line's echo, followed at once by CR or LF; without any, the first
                       CR ends the answer
      --error TEXT     (repeatable) TEXT after the line's echo rejects the line; with
                       --ok the answer then ends once the board has been quiet 0.1 s
                       (within -t). --ok and --error add to the board's own texts
      --echo-quiet SECS  the line's echo, then SECS of quiet with no prompt, accepts the
                       line (a board that answers some lines with their echo alone)
      --source KIND    forth: sources as a Forth text interpreter reads them ('\' and
                       '( )' comments left out, every other byte as written); nivor: the
                       Nivor's (default: the board's)
      --max-line N     a Forth source's lines reach the board with at most N characters,
                       else nothing is sent (0: no limit; default: the board's)
      --dtr on|off     set DTR so as the line opens, and keep it so (default: as the
                       device opens it, raised; Linux raises it on open, so an off comes
                       right after); on a serial device or rfc2217://
      --rts on|off     the same for RTS (default: as the device opens it, raised)
      --reset dtr|rts|break[:MS]
                       reset the board before the upload: DTR or RTS taken away from its
                       level for MS milliseconds (default 100) and back, or a BREAK
                       (default 250 ms); then wait until the board has been quiet 0.5 s
                       (within -t), its start-up text shown, never taken for an answer
  -h, --help           this text

Keys of -i: Return sends the line; Left, Right, Home, End, Backspace, Delete, Ctrl-U and
Ctrl-W edit it; Up and Down recall earlier ones (kept in $XDG_STATE_HOME/velka/history);
Tab completes a file name after #include. Each line goes once the board's answer to the
one before has ended (or -t has passed): lines typed or pasted meanwhile wait their turn,
and a rejected line, or Ctrl+C, drops those still waiting. A line "#include FILE" uploads
FILE, and "#require FILE" does unless it went up in this session; "#reset" pulses the line
--reset names (else DTR) and forgets what went up; "#break" sends a BREAK. F5 or Ctrl-O
uploads the last upload again. Ctrl+C stops an upload; Ctrl-T switches raw keys; Ctrl-]
ends. A board that goes away is waited for, and its device opened again when it is back.
While the session holds the line, a velka-load without -i for the same line (an editor's
build task) hands its upload to the session, which uploads it as a typed #include; the
caller prints what it would alone and ends with the same status.

In a file, a line "#include FILE" is replaced by FILE (beside the including file, else in
the working directory), "#require FILE" too unless FILE went up already; every file is
read and checked before the first byte goes out.

Progress goes to standard error: "Loading ", a dot every ten lines and " Ready" per file,
or a progress line when standard error is a terminal. A "{ kkk" pause waits for Return on
a terminal and is passed over without one. Any line ends work: CR LF, LF or CR.

Problems are reported as FILE:LINE: TEXT, LINE being the file's own line:
  FILE:LINE: ANSWER                    the board rejected the line (its answer)
  FILE:LINE: no answer from the board in N s
  FILE:LINE: Max # of Char/Line exceeded!  (the line is cut at 80, and goes on)
Exit status: 0 every file went up; 1 the board rejected a line; 2 a usage, file or device
problem; 3 no answer in time; 128+N after signal N (130 for Ctrl+C).
)";

constexpr int kOptSim = 256;
constexpr int kOptRaw = 257;
constexpr int kOptHex = 258;
constexpr int kOptDtr = 259;
constexpr int kOptRts = 260;
constexpr int kOptReset = 261;
constexpr int kOptWatch = 262;
constexpr int kOptBoard = 263;
constexpr int kOptOk = 264;
constexpr int kOptError = 265;
constexpr int kOptEchoQuiet = 266;
constexpr int kOptSource = 267;
constexpr int kOptMaxLine = 268;

Line gLine; // closed by every way out

int Finish(int nExit) {
    RestoreConsole();
    CloseLine(&gLine);
    fflush(stdout);
    // An interruption that came while the line was being closed still ends as that one.
    if (nExit < 128 && Interruption()) nExit = InterruptedStatus();
    return nExit;
}

bool ParseTimeout(const char* psz, double* pd) {
    char* pEnd = nullptr;
    const double d = strtod(psz, &pEnd);
    if (pEnd == psz || *pEnd != '\0' || !(d >= 0) || d > 1e6) return false;
    *pd = d;
    return true;
}

bool HasStdin(const std::vector<std::string>& files) {
    for (const std::string& strFile : files)
        if (strFile == "-") return true;
    return false;
}

HandOff MakeHandOff(const std::vector<std::string>& files, const UploadOptions& opt, int nBaud,
                    bool fBoardGiven) {
    HandOff req;
    req.strDir = WorkingDirectory();
    req.files = files;
    req.dTimeout = opt.dTimeout;
    req.fVisible = opt.fVisible;
    req.fBar = IsConsole(Stream::Err);
    req.nBaud = nBaud;
    req.reset = opt.reset;
    if (fBoardGiven) req.strBoard = DescribeBoard(opt.board);
    return req;
}

bool ParseLevel(const char* psz, Level* pLevel) {
    if (strcmp(psz, "on") == 0)
        *pLevel = Level::On;
    else if (strcmp(psz, "off") == 0)
        *pLevel = Level::Off;
    else
        return false;
    return true;
}

// What the command line said of the board, put together once every option is read.
struct BoardChoice {
    std::string strName;
    std::vector<std::string> oks, errors;
    double dEchoQuiet = -1;
    int nForth = -1; // -1: the board's
    long nMaxLine = -1;
};

// Whether the rules were named at all (else a session's hold for an upload handed to it).
bool BoardGiven(const BoardChoice& choice) {
    const char* psz = getenv("VELKA_BOARD");
    return !choice.strName.empty() || (psz && *psz) || !choice.oks.empty() ||
           !choice.errors.empty() || choice.dEchoQuiet >= 0 || choice.nForth >= 0 ||
           choice.nMaxLine >= 0;
}

bool MakeBoardRules(const BoardChoice& choice, BoardRules* pRules) {
    std::string strName = choice.strName;
    if (strName.empty()) {
        const char* psz = getenv("VELKA_BOARD");
        strName = psz && *psz ? psz : "nivor";
    }
    if (!FindBoard(strName, pRules)) {
        Say("unknown board '%s' (velka-load --board list names them)", strName.c_str());
        return false;
    }
    pRules->oks.insert(pRules->oks.end(), choice.oks.begin(), choice.oks.end());
    pRules->errors.insert(pRules->errors.end(), choice.errors.begin(), choice.errors.end());
    if (choice.dEchoQuiet >= 0) pRules->dEchoQuiet = choice.dEchoQuiet;
    if (choice.nForth >= 0) pRules->fForth = choice.nForth != 0;
    if (choice.nMaxLine >= 0) pRules->nMaxLine = static_cast<uint32_t>(choice.nMaxLine);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    static const option kOptions[] = {{"device", required_argument, nullptr, 'd'},
                                      {"sim", no_argument, nullptr, kOptSim},
                                      {"baud", required_argument, nullptr, 'b'},
                                      {"timeout", required_argument, nullptr, 't'},
                                      {"visible", no_argument, nullptr, 'v'},
                                      {"interactive", no_argument, nullptr, 'i'},
                                      {"raw", no_argument, nullptr, kOptRaw},
                                      {"hex", no_argument, nullptr, kOptHex},
                                      {"watch", no_argument, nullptr, kOptWatch},
                                      {"log", required_argument, nullptr, 'l'},
                                      {"dtr", required_argument, nullptr, kOptDtr},
                                      {"rts", required_argument, nullptr, kOptRts},
                                      {"reset", required_argument, nullptr, kOptReset},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"board", required_argument, nullptr, kOptBoard},
                                      {"ok", required_argument, nullptr, kOptOk},
                                      {"error", required_argument, nullptr, kOptError},
                                      {"echo-quiet", required_argument, nullptr, kOptEchoQuiet},
                                      {"source", required_argument, nullptr, kOptSource},
                                      {"max-line", required_argument, nullptr, kOptMaxLine},
                                      {nullptr, 0, nullptr, 0}};
    std::string strDevice;
    bool fSim = false, fInteractive = false, fBaudGiven = false;
    int nBaud = kDefaultBaud;
    TerminalOptions term;
    UploadOptions& opt = term.upload;
    std::string strLog;
    BoardChoice board;
    char* pEnd = nullptr;
    int c;
    while ((c = getopt_long(argc, argv, "d:b:t:vil:h", kOptions, nullptr)) != -1) {
        switch (c) {
        case 'd': strDevice = optarg; break;
        case kOptSim: fSim = true; break;
        case 'b':
            if (!ParseBaud(optarg, &nBaud)) {
                Say("unknown rate %s (the rates: 9600 19200 38400 57600 115200)", optarg);
                return kExitTrouble;
            }
            fBaudGiven = true;
            break;
        case 't':
            if (!ParseTimeout(optarg, &opt.dTimeout)) {
                Say("--timeout wants seconds, e.g. 10 or 0.5 (0: for ever), not '%s'", optarg);
                return kExitTrouble;
            }
            break;
        case 'v': opt.fVisible = true; break;
        case 'i': fInteractive = true; break;
        case kOptRaw: term.fRaw = true; break;
        case kOptHex: term.fHex = true; break;
        case kOptWatch: term.fWatch = true; break;
        case 'l': strLog = optarg; break;
        case kOptDtr:
        case kOptRts:
            if (!ParseLevel(optarg, c == kOptDtr ? &gLine.dtr : &gLine.rts)) {
                Say("--%s wants on or off, not '%s'", c == kOptDtr ? "dtr" : "rts", optarg);
                return kExitTrouble;
            }
            gLine.fControl = true;
            break;
        case kOptReset:
            if (!ParseReset(optarg, &opt.reset)) {
                Say("--reset wants dtr, rts or break, with :MS for the pulse's milliseconds "
                    "(1 to 10000) where not the default, not '%s'",
                    optarg);
                return kExitTrouble;
            }
            gLine.fControl = true;
            break;
        case 'h': fputs(kUsage, stdout); return kExitOk;
        case kOptBoard:
            if (strcmp(optarg, "list") == 0) {
                fputs(ListBoards().c_str(), stdout);
                return kExitOk;
            }
            board.strName = optarg;
            break;
        case kOptOk:
        case kOptError:
            if (!*optarg) {
                Say("--%s wants a text, not an empty one", c == kOptOk ? "ok" : "error");
                return kExitTrouble;
            }
            (c == kOptOk ? board.oks : board.errors).push_back(optarg);
            break;
        case kOptEchoQuiet:
            if (!ParseTimeout(optarg, &board.dEchoQuiet)) {
                Say("--echo-quiet wants seconds, e.g. 0.1 (0: never), not '%s'", optarg);
                return kExitTrouble;
            }
            break;
        case kOptSource:
            if (strcmp(optarg, "forth") != 0 && strcmp(optarg, "nivor") != 0) {
                Say("--source is forth or nivor, not '%s'", optarg);
                return kExitTrouble;
            }
            board.nForth = strcmp(optarg, "forth") == 0;
            break;
        case kOptMaxLine:
            board.nMaxLine = strtol(optarg, &pEnd, 10);
            if (pEnd == optarg || *pEnd != '\0' || board.nMaxLine < 0 || board.nMaxLine > 1000000) {
                Say("--max-line wants a number of characters (0: no limit), not '%s'", optarg);
                return kExitTrouble;
            }
            break;
        default: fputs("Try 'velka-load --help'.\n", stderr); return kExitTrouble;
        }
    }
    if (!MakeBoardRules(board, &opt.board)) return kExitTrouble;
    if (optind == argc && !fInteractive) {
        Say("no source file named (velka-load --help tells how)");
        return kExitTrouble;
    }
    if (term.fWatch && !fInteractive) {
        Say("--watch uploads again in a session: give -i too");
        return kExitTrouble;
    }
    if (fSim && !strDevice.empty()) {
        Say("--sim and --device name two boards: give one");
        return kExitTrouble;
    }
    if (fSim && gLine.fControl) {
        Say("the simulated board has no DTR, RTS or BREAK: --dtr, --rts and --reset need a "
            "device");
        return kExitTrouble;
    }
    if (!fSim && strDevice.empty()) {
        if (const char* psz = getenv("VELKA_DEVICE")) strDevice = psz;
    }
    // What Velka's Save Setup kept in this directory: the rate, and on Windows the port.
    int nSavedBaud = kDefaultBaud;
    std::string strSavedDevice, strWhy;
    const int nSettings = ReadSettingsFile("VELKA.SET", &nSavedBaud, &strSavedDevice, &strWhy);
    if (!fSim && strDevice.empty()) strDevice = strSavedDevice;
    if (!fSim && strDevice.empty()) {
        Say("no device named: give -d DEVICE, or set VELKA_DEVICE");
        ListDevices();
        return kExitTrouble;
    }
    if (!fBaudGiven && nSettings < 0) {
        Say("VELKA.SET here gives %s, not one of the rates: give -b RATE", strWhy.c_str());
        return kExitTrouble;
    }
    if (!fBaudGiven && nSettings > 0) nBaud = nSavedBaud;

    Plan plan;
    SentFiles sent;
    const std::vector<std::string> files(argv + optind, argv + argc);
    if (!MakePlan(files, sent, &plan, &opt.board)) return kExitTrouble;

    CatchInterruptions();
    // A session of -i holding the line takes the upload over (stdin is read once, here).
    int nHandedExit = kExitOk;
    if (!fInteractive && !fSim && !HasStdin(files) &&
        HandOver(strDevice, MakeHandOff(files, opt, fBaudGiven ? nBaud : 0, BoardGiven(board)),
                 &nHandedExit))
        return Finish(nHandedExit);

    if (!strLog.empty() && !OpenSessionLog(strLog)) return kExitTrouble;

    if (opt.dTimeout > 0) gLine.dNegotiateSeconds = opt.dTimeout; // rfc2217: within -t
    const bool fOpen =
        fSim ? StartSimulated(argv[0], nBaud, &gLine) : OpenLine(strDevice, nBaud, &gLine);
    if (!fOpen) return Finish(kExitTrouble);
    LogEvent("connected to %s at %d baud, %s", gLine.name.c_str(), nBaud,
             DescribeBoard(opt.board).c_str());

    int nExit = opt.reset.fReset ? ResetBoard(&gLine, opt.reset, opt.dTimeout) : kExitOk;
    if (nExit == kExitOk) nExit = Upload(&gLine, plan, opt, &sent);
    if (!fInteractive) return Finish(nExit);
    // In the session, the files can be fixed and sent again: whatever became of them, it
    // begins; the files named are what the repeat key uploads.
    if (nExit >= 128 && Interruption() != SIGINT) return Finish(nExit); // killed: no session
    if (nExit >= 128) ClearInterruption();
    for (int i = optind; i < argc; ++i)
        if (strcmp(argv[i], "-") != 0) term.lastUpload.files.push_back(argv[i]); // stdin: once
    term.lastPaths = PlanPaths(plan);
    return Finish(RunTerminal(&gLine, term, &sent));
}
