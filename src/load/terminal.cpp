// terminal.cpp: the terminal of --interactive, where a board is worked on: lines are edited
// before they go (or, in raw mode, every key goes as typed), "#include FILE" and "#require
// FILE" typed as a line upload FILE, one key uploads the last upload again, and a line that
// goes away (a board unplugged) is waited for and opened again. With keys from a pipe they
// go to the board as they come, until they have ended and the board has fallen quiet.
//
// Edited lines go at the board's pace: a board compiling a line keeps only a few bytes
// waiting (a UART's FIFO), so a line goes only once the answer to the one before has ended,
// or -t has passed. Lines typed or pasted meanwhile wait their turn, unshown until they go;
// a rejected line drops those still waiting, as an upload stops at one. With --watch the
// last upload goes again once its files, saved, have been still for a moment.
#include "load.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>

namespace {

constexpr uint8_t kEndKey = 0x1D;               // Ctrl-]
constexpr uint8_t kRawKey = 0x14;               // Ctrl-T: back to editing lines, in raw mode
constexpr double kQuietAfterInputSeconds = 0.5; // what the board says once piped keys end
constexpr double kReplugPollSeconds = 0.15;     // how often a line gone away is looked for
constexpr size_t kRowSize = 4096;               // the board's unended row, kept for the editor
constexpr size_t kShownPerByte = 5;             // "0d" and a blank, then CR LF
constexpr int kGoOn = -1;                       // the session goes on; else its exit status
// Editors write a save in bursts (a temporary file, the rename, a backup), and may save
// several files at once: the upload waits until the files have been still this long.
constexpr double kStillSeconds = 0.2;

// A line typed or pasted while the board's answer to the one before is still coming, or
// the last upload asked for meanwhile.
struct Waiting {
    std::string strLine;
    bool fRepeat = false;
};

struct Term {
    Line* pLine = nullptr;
    const TerminalOptions* pOpt = nullptr;
    SentFiles* pSent = nullptr;
    bool fConsole = false;    // keys from a terminal: edited, or raw
    bool fConsoleOut = false; // the screen is a terminal
    bool fRaw = false;        // keys straight to the board
    bool fInput = true;       // piped keys have not ended
    std::string strRow;       // the row the board has begun on the screen
    std::string strEcho;      // the line just sent, whose echo is not shown again
    size_t nEchoAt = 0;       // how much of that echo has come
    LastUpload lastUpload;
    Endpoint* pDoor = nullptr; // where uploads from elsewhere are handed over
    std::deque<Waiting> waiting;
    AnswerWatch answer;                // the answer to the edited line that went last
    bool fAnswerOpen = false;          // that answer has not ended
    double dAnswerDeadline = kForever; // -t after that line went
    FileWatch* pFiles = nullptr;       // --watch: the folders of the last upload's files
    std::vector<std::string> watched;
    double dStill = kForever; // a file was saved: when the files will have been still enough
};

// The earliest of some deadlines, kForever among them meaning none.
double Earliest(std::initializer_list<double> deadlines) {
    double dEarliest = kForever;
    for (double d : deadlines)
        if (d != kForever && (dEarliest == kForever || d < dEarliest)) dEarliest = d;
    return dEarliest;
}

// Keeps the screen's unended row, on which the edited line follows.
void TrackRow(std::string* pRow, const uint8_t* pb, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = pb[i];
        if (b == ASCII_CR || b == ASCII_LF)
            pRow->clear();
        else if (b == ASCII_BS && !pRow->empty())
            pRow->pop_back();
        else if (b >= 0x20 && b != 0x7F && pRow->size() < kRowSize)
            pRow->push_back(static_cast<char>(b));
    }
}

// Text for the screen, the line being edited taken off it meanwhile.
void ShowText(Term* pt, const uint8_t* pb, size_t n) {
    if (n == 0) return;
    HideEditLine();
    fwrite(pb, 1, n, stdout);
    fflush(stdout);
    TrackRow(&pt->strRow, pb, n);
    ShowEditLine(pt->strRow);
}

// The board's bytes as a terminal shows them, a CR also starting a new row; or with --hex
// as two hexadecimal digits and a blank each, a new row after a CR's. The echo of the line
// just typed is not shown again, up to its first byte that differs.
void ShowBoardBytes(Term* pt, const uint8_t* pb, size_t n) {
    size_t i = 0;
    while (i < n && pt->nEchoAt < pt->strEcho.size() &&
           pb[i] == static_cast<uint8_t>(pt->strEcho[pt->nEchoAt])) {
        ++i;
        ++pt->nEchoAt;
    }
    if (i < n) pt->strEcho.clear();
    uint8_t abOut[kShownPerByte * kReadSize];
    size_t nOut = 0;
    for (; i < n; ++i) {
        const uint8_t b = pb[i];
        if (pt->pOpt->fHex) {
            nOut +=
                static_cast<size_t>(snprintf(reinterpret_cast<char*>(abOut + nOut), 4, "%02x ", b));
        } else {
            abOut[nOut++] = b;
        }
        if (b != ASCII_CR) continue;
        // A CR also starts a new row. The console's output mode makes an LF a CR LF; a file
        // or a pipe gets both.
        if (pt->fConsoleOut && !pt->pOpt->fHex) --nOut;
        if (!pt->fConsoleOut && pt->pOpt->fHex) abOut[nOut++] = ASCII_CR;
        abOut[nOut++] = ASCII_LF;
    }
    ShowText(pt, abOut, nOut);
}

// A message of the session's on a row of its own, the edited line drawn again below it.
void Tell(Term* pt, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Tell(Term* pt, const char* fmt, ...) {
    char sz[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(sz, sizeof sz, fmt, ap);
    va_end(ap);
    HideEditLine();
    if (!pt->strRow.empty()) fputs("\n", stdout);
    fflush(stdout);
    pt->strRow.clear();
    SayRaw("velka-load: %s\n", sz);
    ShowEditLine(pt->strRow);
}

// Lines still waiting are dropped (and uploads asked for, with fAll), said in one line;
// false when nothing waited. The answer under way still ends the line it answers: taken as
// the next line's, it would put every later answer one line off.
bool DropWaiting(Term* pt, bool fAll, const char* pszWhy) {
    size_t nLines = 0, nKept = 0;
    for (const Waiting& w : pt->waiting) {
        if (!w.fRepeat) ++nLines;
        if (w.fRepeat && !fAll) pt->waiting[nKept++] = w; // an upload asked for stays
    }
    const bool fAny = !pt->waiting.empty();
    pt->waiting.resize(nKept);
    if (nLines) {
        Tell(pt, "%s: %u line%s waiting dropped", pszWhy, static_cast<unsigned>(nLines),
             nLines == 1 ? "" : "s");
        LogEvent("%s: %u lines waiting dropped", pszWhy, static_cast<unsigned>(nLines));
    }
    return fAny;
}

// --watch: the folders of these files watched, unless they are watched already (a save
// during an upload is then still seen after it).
void WatchFiles(Term* pt, const std::vector<std::string>& paths) {
    if (!pt->pOpt->fWatch || paths.empty() || (pt->pFiles && paths == pt->watched)) return;
    StopFileWatch(pt->pFiles);
    std::string strWhy;
    pt->pFiles = StartFileWatch(paths, &strWhy);
    pt->watched = paths;
    if (!pt->pFiles) Tell(pt, "--watch: %s: saved files are not noticed", strWhy.c_str());
}

// An upload from inside the session: whatever its outcome, the session goes on. Lines
// waiting were meant to follow it: a rejected line or Ctrl+C drops them.
void UploadFiles(Term* pt, const LastUpload& files) {
    Plan plan;
    HideEditLine();
    if (MakePlan(files.files, *pt->pSent, &plan, &pt->pOpt->upload.board, files.strDir)) {
        const int nExit = Upload(pt->pLine, plan, pt->pOpt->upload, pt->pSent);
        // Ctrl+C ended the upload, not the session; another signal (a kill) ends it too.
        if (nExit >= 128 && Interruption() == SIGINT) ClearInterruption();
        pt->strRow.clear();
        if (nExit == kExitRejected || nExit >= 128)
            DropWaiting(pt, nExit >= 128, nExit >= 128 ? "Ctrl+C" : "a line rejected");
        WatchFiles(pt, PlanPaths(plan));
    }
    pt->strRow.clear();
    ShowEditLine(pt->strRow);
}

// An upload handed over from elsewhere: shown here as a typed one is.
void ServeDoor(Term* pt) {
    HideEditLine();
    if (!pt->strRow.empty()) fputs("\n", stdout);
    fflush(stdout);
    pt->strEcho.clear();
    ServeKnock(pt->pLine, pt->pDoor, pt->pOpt->upload, pt->pSent, &pt->lastUpload);
    pt->strRow.clear();
    ShowEditLine(pt->strRow);
    WatchFiles(pt, pt->lastUpload.paths); // the last upload, whichever way it came
}

int SendToBoard(Term* pt, const uint8_t* pb, size_t n) {
    const long nWritten = WriteLine(pt->pLine, pb, n, kForever);
    if (nWritten == kIoInterrupted) return InterruptedStatus();
    if (nWritten < 0) pt->pLine->fLost = true;
    return kGoOn;
}

// "#reset" and "#break" typed as a line act on the board's control lines at once: the pulse
// --reset names (else DTR), or a BREAK. After a reset the board has lost what went up.
bool TakeControlLine(Term* pt, const std::string& strLine) {
    const size_t nFirst = strLine.find_first_not_of(" \t");
    const std::string strWord =
        nFirst == std::string::npos
            ? ""
            : strLine.substr(nFirst, strLine.find_last_not_of(" \t") - nFirst + 1);
    const bool fReset = strWord == "#reset";
    if (!fReset && strWord != "#break") return false;
    const ResetOptions& reset = pt->pOpt->upload.reset;
    const LineSignal signal = fReset ? reset.signal : LineSignal::Break;
    const double dSeconds = signal == reset.signal ? reset.dPulseSeconds : 0;
    ShowText(pt, reinterpret_cast<const uint8_t*>(strLine.data()), strLine.size());
    ShowText(pt, reinterpret_cast<const uint8_t*>("\n"), 1);
    const std::string strPulse = DescribePulse(pt->pLine, signal, dSeconds);
    std::vector<uint8_t> data;
    std::string strWhy;
    const int nExit = PulseSignal(pt->pLine, signal, dSeconds, &data, &strWhy);
    LogReceived(data.data(), data.size());
    ShowBoardBytes(pt, data.data(), data.size());
    if (nExit >= 128) {
        ClearInterruption(); // Ctrl+C ended the pulse, not the session
        Tell(pt, "%s: interrupted", strPulse.c_str());
    } else if (nExit != kExitOk) {
        Tell(pt, "%s: %s", strWhy.c_str(), fReset ? "the board was not reset" : "no BREAK sent");
    } else if (fReset) {
        pt->pSent->clear();
        Tell(pt, "reset: %s (#require sends files again)", strPulse.c_str());
    } else {
        Tell(pt, "%s sent", strPulse.c_str());
    }
    LogEvent("%s: %s%s", strWord.c_str(), strPulse.c_str(), nExit == kExitOk ? "" : " failed");
    return true;
}

// A line typed and sent with Return: an upload, or a line for the board, shown once.
int TakeLine(Term* pt, const std::string& strLine) {
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(strLine.data());
    bool fRequire = false;
    const std::string strName = IncludedName(pb, strLine.size(), &fRequire);
    if (!pt->pLine->pPort) {
        Tell(pt, "%s is away: nothing sent", pt->pLine->name.c_str());
        return kGoOn;
    }
    if (TakeControlLine(pt, strLine)) return kGoOn;
    if (!strName.empty()) {
        ShowText(pt, pb, strLine.size());
        ShowText(pt, reinterpret_cast<const uint8_t*>("\n"), 1);
        // A typed #require is one as in a file: what went up whole is not sent again.
        if (fRequire && pt->pSent->count(FileIdentity(strName))) {
            Tell(pt, "%s went up already (#require)", strName.c_str());
            return kGoOn;
        }
        pt->lastUpload = {{strName}, "", {}};
        UploadFiles(pt, pt->lastUpload);
        return kGoOn;
    }
    // The line stands where the board's echo would; in hexadecimal, the echo shows it.
    if (!pt->pOpt->fHex) {
        ShowText(pt, pb, strLine.size());
        pt->strEcho = strLine;
        pt->nEchoAt = 0;
    }
    const std::string strSent = strLine + static_cast<char>(ASCII_CR);
    LogSent(strSent);
    StartAnswerWatch(&pt->answer, pt->pOpt->upload.board, strLine);
    pt->fAnswerOpen = true;
    const double dTimeout = pt->pOpt->upload.dTimeout;
    pt->dAnswerDeadline = dTimeout > 0 ? Now() + dTimeout : kForever;
    return SendToBoard(pt, reinterpret_cast<const uint8_t*>(strSent.data()), strSent.size());
}

int RepeatUpload(Term* pt) {
    if (pt->lastUpload.files.empty())
        Tell(pt, "nothing uploaded yet: type #include FILE");
    else if (!pt->pLine->pPort)
        Tell(pt, "%s is away: nothing sent", pt->pLine->name.c_str());
    else
        UploadFiles(pt, pt->lastUpload);
    return kGoOn;
}

// What waits goes, in order, as long as no answer is open.
int SendWaiting(Term* pt) {
    while (!pt->fAnswerOpen && !pt->waiting.empty()) {
        const Waiting w = pt->waiting.front();
        pt->waiting.pop_front();
        const int nExit = w.fRepeat ? RepeatUpload(pt) : TakeLine(pt, w.strLine);
        if (nExit != kGoOn) return nExit;
    }
    return kGoOn;
}

// The last upload again, once what waits before it has gone; asked for twice, once.
int QueueRepeat(Term* pt) {
    for (const Waiting& w : pt->waiting)
        if (w.fRepeat) return kGoOn;
    pt->waiting.push_back({"", true});
    return SendWaiting(pt);
}

void SetRaw(Term* pt, bool fRaw, bool fTell);

// Lines pasted behind the one the board rejected wait too, though the terminal still holds
// them (the editor takes a line a call): they are taken now, to be dropped with the rest.
int TakeLinesThere(Term* pt) {
    if (!pt->fConsole || pt->fRaw) return kGoOn;
    while (WaitFor(KeysAlone(), Now()) == kReadyKeys) {
        std::string strLine;
        switch (ReadEditKeys(&strLine)) {
        case EditEvent::None: return kGoOn; // a line still being typed
        case EditEvent::Line: pt->waiting.push_back({strLine, false}); break;
        case EditEvent::Repeat: pt->waiting.push_back({"", true}); break;
        case EditEvent::End:
        case EditEvent::Closed: return kExitOk;
        case EditEvent::Raw: SetRaw(pt, true, true); return kGoOn;
        }
    }
    return kGoOn;
}

// The answer to the line that went last has ended: the next may go.
int EndAnswer(Term* pt, AnswerEnd end) {
    pt->fAnswerOpen = false;
    pt->dAnswerDeadline = kForever;
    if (end == AnswerEnd::Rejected) {
        const int nExit = TakeLinesThere(pt);
        if (nExit != kGoOn) return nExit;
        DropWaiting(pt, false, "the board rejected the line");
    }
    return SendWaiting(pt);
}

// The deadlines that have passed: an answer that does not end (-t), the files still.
int TakeDeadlines(Term* pt) {
    const double dNow = Now();
    if (pt->fAnswerOpen) {
        const double dQuiet = AnswerWatchDeadline(&pt->answer);
        if (dQuiet != kForever && dNow >= dQuiet) {
            const AnswerEnd end = ExpireAnswerWatch(&pt->answer, dNow);
            if (end != AnswerEnd::Open) return EndAnswer(pt, end);
        }
        // Lines are not held for ever by a board that ends no answer.
        if (pt->dAnswerDeadline != kForever && dNow >= pt->dAnswerDeadline) {
            // An error's rows still coming at -t reject the line all the same.
            const bool fRejected = ExpireAnswerWatch(&pt->answer, kForever) == AnswerEnd::Rejected;
            return EndAnswer(pt, fRejected ? AnswerEnd::Rejected : AnswerEnd::Accepted);
        }
    }
    if (pt->dStill != kForever && dNow >= pt->dStill) {
        pt->dStill = kForever;
        LogEvent("saved: the last upload again");
        return QueueRepeat(pt);
    }
    return kGoOn;
}

// The keys edited as lines, or raw; fTell: said, when the user switched.
void SetRaw(Term* pt, bool fRaw, bool fTell) {
    pt->fRaw = fRaw;
    RestoreConsole();
    std::string strWhy;
    if (!fRaw && StartLineEditor(&strWhy)) {
        if (fTell) Tell(pt, "lines are edited before they go; Ctrl-T: keys straight to the board");
        return;
    }
    if (!fRaw) Tell(pt, "%s: keys go straight to the board", strWhy.c_str());
    pt->fRaw = true;
    SetRawKeys(true, false);
    if (fTell) Tell(pt, "keys go straight to the board, Ctrl+C too; Ctrl-T: lines edited again");
}

int TakeEditKeys(Term* pt) {
    std::string strLine;
    switch (ReadEditKeys(&strLine)) {
    case EditEvent::None: return kGoOn;
    case EditEvent::Line: pt->waiting.push_back({strLine, false}); return SendWaiting(pt);
    case EditEvent::End:
    case EditEvent::Closed: return kExitOk;
    case EditEvent::Raw: SetRaw(pt, true, true); return kGoOn;
    case EditEvent::Repeat:
        if (pt->lastUpload.files.empty()) return RepeatUpload(pt); // said why not
        return QueueRepeat(pt);
    }
    return kGoOn;
}

// Raw keys, or keys from a pipe: to the board as they come, but for velka-load's own.
int TakeRawKeys(Term* pt) {
    uint8_t ab[kReadSize];
    const long n = ReadKeys(ab, sizeof ab);
    if (n == kIoInterrupted) return InterruptedStatus();
    if (n == 0 && !pt->fConsole) {
        pt->fInput = false; // piped keys have ended: the board's answer to them is still shown
        return kGoOn;
    }
    if (n == 0) return kExitOk; // the terminal went away
    if (n < 0) {
        Say("the keyboard: %s", PlatformError().c_str());
        return kExitTrouble;
    }
    size_t nSend = 0;
    while (nSend < static_cast<size_t>(n) && ab[nSend] != kEndKey &&
           !(pt->fConsole && ab[nSend] == kRawKey))
        ++nSend;
    if (nSend && pt->pLine->pPort) {
        const int nExit = SendToBoard(pt, ab, nSend);
        if (nExit != kGoOn) return nExit;
    }
    if (nSend == static_cast<size_t>(n)) return kGoOn;
    if (ab[nSend] == kEndKey) return kExitOk;
    SetRaw(pt, false, true);
    return kGoOn;
}

int TakeKeys(Term* pt) {
    return pt->fConsole && !pt->fRaw ? TakeEditKeys(pt) : TakeRawKeys(pt);
}

// The line has gone away: it is looked for until it comes back, and opened as before.
int AwaitReturn(Term* pt, long nIo) {
    Line* pLine = pt->pLine;
    const std::string strWhy = nIo == kIoHungUp ? "went away" : LineTrouble(pLine, nIo);
    CloseLine(pLine);
    pt->strEcho.clear();
    DropWaiting(pt, true, "the line went away");
    pt->fAnswerOpen = false; // no answer comes over a line that has gone
    LogEvent("unplugged: %s %s", pLine->name.c_str(), strWhy.c_str());
    if (pLine->device.empty() || (!pt->fConsole && !pt->fInput)) {
        Tell(pt, "%s %s", pLine->name.c_str(), strWhy.c_str());
        return kExitTrouble;
    }
    Tell(pt, "%s %s; waiting for it to come back (Ctrl-] ends)", pLine->name.c_str(),
         strWhy.c_str());
    for (;;) {
        WaitSet set;
        set.fKeys = pt->fInput;
        set.pEndpoint = pt->pDoor; // a caller meanwhile is told the line is away
        const int nReady = WaitFor(set, Now() + kReplugPollSeconds);
        if (nReady == kIoInterrupted) return InterruptedStatus();
        if (nReady > 0 && (nReady & kReadyKeys)) {
            const int nExit = TakeKeys(pt);
            if (nExit != kGoOn) return nExit;
        }
        if (nReady > 0 && (nReady & kReadyEndpoint)) ServeDoor(pt);
        std::string strOpenWhy;
        if (!pLine->pPort && OpenLine(pLine->device, pLine->nBaud, pLine, &strOpenWhy)) {
            // A board that was unplugged has likely lost what went up: #require sends again.
            pt->pSent->clear();
            // Back perhaps as another device (ttyUSB1 for ttyUSB0): the door goes by its name.
            CloseEndpoint(pt->pDoor);
            pt->pDoor = OpenDoor(*pLine);
            LogEvent("back: %s", pLine->name.c_str());
            Tell(pt, "%s is back", pLine->name.c_str());
            return kGoOn;
        }
    }
}

int EndTerminal(Term* pt, int nExit) {
    CloseEndpoint(pt->pDoor);
    pt->pDoor = nullptr;
    HideEditLine();
    RestoreConsole();
    StopFileWatch(pt->pFiles);
    pt->pFiles = nullptr;
    if (nExit == kExitOk) fputs("\n", stderr);
    LogEvent("session ended");
    return nExit;
}

// What the one wait reported: the board's bytes, keys, saved files, a caller at the door.
int TakeReady(Term* pt, int nReady) {
    Line* pLine = pt->pLine;
    if (nReady & kReadyPort) {
        uint8_t ab[kReadSize];
        const long n = ReadLine(pLine, ab, sizeof ab, Now());
        if (n == kIoInterrupted) return InterruptedStatus();
        if (n < 0) return AwaitReturn(pt, n);
        LogReceived(ab, static_cast<size_t>(n));
        ShowBoardBytes(pt, ab, static_cast<size_t>(n));
        if (pt->fAnswerOpen) {
            const AnswerEnd end = FeedAnswerWatch(&pt->answer, ab, static_cast<size_t>(n), Now());
            if (end != AnswerEnd::Open) {
                const int nExit = EndAnswer(pt, end);
                if (nExit != kGoOn) return nExit;
            }
        }
    }
    if (nReady & kReadyKeys) {
        const int nExit = TakeKeys(pt);
        if (nExit != kGoOn) return nExit;
    }
    if ((nReady & kReadyFiles) && TakeFileChanges(pt->pFiles)) pt->dStill = Now() + kStillSeconds;
    if (nReady & kReadyEndpoint) ServeDoor(pt);
    return kGoOn;
}

} // namespace

int RunTerminal(Line* pLine, const TerminalOptions& opt, SentFiles* pSent) {
    Term t;
    t.pLine = pLine;
    t.pOpt = &opt;
    t.pSent = pSent;
    t.fConsole = IsConsole(Stream::In);
    t.fConsoleOut = IsConsole(Stream::Out);
    t.fRaw = opt.fRaw;
    t.lastUpload = opt.lastUpload;
    t.pDoor = OpenDoor(*pLine);
    if (t.fConsole) SetRaw(&t, opt.fRaw, false);
    Tell(&t, "connected to %s, %s; %s ends", pLine->name.c_str(),
         DescribeBoard(opt.upload.board).c_str(), t.fConsole ? "Ctrl-]" : "the end of the input");
    WatchFiles(&t, opt.lastPaths);
    for (;;) {
        if (pLine->fLost) {
            const int nExit = AwaitReturn(&t, kIoHungUp);
            if (nExit != kGoOn) return EndTerminal(&t, nExit);
            continue;
        }
        const double dQuiet = t.fInput ? kForever : Now() + kQuietAfterInputSeconds;
        WaitSet set;
        set.pPort = pLine->pPort;
        set.fKeys = t.fInput;
        set.pWatch = t.pFiles;
        // A caller is let in between lines, never while a typed line's answer is coming.
        set.pEndpoint = t.fAnswerOpen ? nullptr : t.pDoor;
        const int nReady =
            WaitFor(set, Earliest({dQuiet, t.dAnswerDeadline, t.dStill,
                                   t.fAnswerOpen ? AnswerWatchDeadline(&t.answer) : kForever}));
        if (nReady == kIoInterrupted) {
            // Ctrl+C drops what waits for the board; with nothing waiting it ends, as any other
            // signal does.
            if (Interruption() != SIGINT || !DropWaiting(&t, true, "Ctrl+C"))
                return EndTerminal(&t, InterruptedStatus());
            ClearInterruption();
            continue;
        }
        if (nReady == kIoTimedOut && !t.fInput && Now() >= dQuiet)
            return EndTerminal(&t, kExitOk); // keys ended, board quiet
        int nExit = nReady > 0 ? TakeReady(&t, nReady) : kGoOn;
        if (nExit == kGoOn) nExit = TakeDeadlines(&t);
        if (nExit != kGoOn) return EndTerminal(&t, nExit);
    }
}
