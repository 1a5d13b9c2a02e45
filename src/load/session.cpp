// session.cpp: the upload of a plan over an open line. Each line waits for the board's
// answer, whose end the answer watch finds by the board's rules (board.cpp); a rejected line or a
// silent board stops everything, with the file's line named as compilers name it. Progress as Velka
// shows it (dots), or a progress line on a terminal; -v shows every line and its answer.
#include "load.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr double kProgressEverySeconds = 0.1;
constexpr int kEscapedAnswerSize = 4 * kRXBufSize + 1;
constexpr double kGatherBytes = 8; // characters an answer's parts gather for
constexpr double kGatherMaxSeconds = 0.001;
constexpr unsigned kProbeEvery = 32;
constexpr int kPacedParts = 3;
constexpr size_t kSayTextSize = kEscapedAnswerSize + 1024; // one message said
constexpr double kCallerGatherSeconds = 0.05; // a caller's dots and lines, one write for many
constexpr size_t kCallerPendingSize = kMaxDoorMessage / 2;

bool gfProgressShown = false; // a progress line stands on standard error, unended
bool gfDotsShown = false;     // so do Velka's "Loading" and dots
Caller* gpEcho = nullptr;     // what is said goes to this caller too

// A message takes a row of its own, so that its FILE:LINE: begins the row, where editors
// look for it.
void ClearProgress() {
    if (gfProgressShown) fputs(EraseLineText(), stderr);
    if (gfDotsShown) fputc('\n', stderr);
    gfProgressShown = gfDotsShown = false;
}

// Text for the caller of a handed-over upload. Dots, -v's lines and the progress line
// gather for a moment, so that the caller is not woken for every line; a message goes at
// once. A caller that does not take it any more (gone, or not reading) is not waited for
// again: its upload stops at the next line.
void SendToCaller(Caller* pCaller, char cKind, const std::string& strText) {
    if (pCaller->fGone) return;
    if (!pCaller->strPending.empty() && cKind != pCaller->cPending) FlushCaller(pCaller);
    pCaller->cPending = cKind;
    if (cKind == kDoorProgress)
        pCaller->strPending = strText; // redrawn: the last one is all that shows
    else
        pCaller->strPending += strText;
    const bool fEnded = cKind == kDoorProgress && !strText.empty() && strText.back() == '\n';
    if (cKind == kDoorErr || fEnded || pCaller->strPending.size() >= kCallerPendingSize ||
        Now() - pCaller->dFlushed >= kCallerGatherSeconds)
        FlushCaller(pCaller);
}

void SayText(const char* psz) {
    ClearProgress();
    fputs(psz, stderr);
    if (gpEcho) SendToCaller(gpEcho, kDoorErr, psz);
}

// One who watches an upload: this console, or the caller it was handed over from, each as
// its own options have it.
struct View {
    Caller* pCaller = nullptr; // nullptr: this process's standard output and error
    bool fVisible = false;     // every line and its answer
    bool fBar = false;         // a redrawn progress line on a terminal; else Velka's dots
    double dDrawn = 0;
};

constexpr size_t kMaxViews = 2;

struct Run {
    Line* pLine = nullptr;
    const Plan* pPlan = nullptr;
    const UploadOptions* pOpt = nullptr;
    const PlanStep* pStep = nullptr; // the step under way
    const PlanStep* pLast = nullptr; // the line sent before it
    AnswerWatch watch;               // the answer to the step's line
    std::string strRest;             // what came after its end in the same read: no answer's
    View aView[kMaxViews];
    size_t nViews = 0;
    Caller* pCaller = nullptr; // the program the upload was handed over from
    uint32_t nSent = 0;
    double dStart = 0;
};

void PutOut(View* pView, const std::string& strText) {
    if (pView->pCaller) return SendToCaller(pView->pCaller, kDoorOut, strText);
    fwrite(strText.data(), 1, strText.size(), stdout);
    fflush(stdout);
}

// Velka's "Loading", dots and "Ready": a row left open until a line end.
void PutDots(View* pView, const std::string& strText) {
    if (pView->pCaller) return SendToCaller(pView->pCaller, kDoorDots, strText);
    ShowDots(strText);
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char sz[kEscapedAnswerSize + 256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(sz, sizeof sz, fmt, ap);
    va_end(ap);
    return sz;
}

// Where a line of a file is named: FILE:LINE: TEXT, then the files that include it.
void SayAt(const Run& up, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void SayAt(const Run& up, const char* fmt, ...) {
    char sz[kEscapedAnswerSize + 256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(sz, sizeof sz, fmt, ap);
    va_end(ap);
    SayRaw("%s%s\n", PlaceOf(*up.pPlan, up.pStep->nFile, up.pStep->nLine).c_str(), sz);
    SayChain(*up.pPlan, up.pStep->nFile);
}

// The board's answer as -v shows it, each row indented under the line; and a board's rows
// that came after it, before the next line's echo.
void ShowAnswer(const Run& up, View* pView) {
    std::string strText;
    for (const std::string& strRow : AnswerRows(&up.watch))
        strText += "    " + strRow + "\n";
    if (!up.pOpt->board.oks.empty())
        for (const std::string& strRow : EscapedRows(up.strRest, true))
            strText += "    " + strRow + "\n";
    PutOut(pView, strText);
}

void DrawProgress(Run* up, View* pView, bool fFinal) {
    const double dNow = Now();
    if (!fFinal && dNow - pView->dDrawn < kProgressEverySeconds) return;
    pView->dDrawn = dNow;
    const PlanFile& file = up->pPlan->files[static_cast<size_t>(up->pStep->nFile)];
    const double dElapsed = dNow - up->dStart;
    const double dRate = dElapsed > 0 ? up->nSent / dElapsed : 0;
    const std::string strText =
        Format("%s: %u of %u lines sent, line %u of %u, %.0f lines/s, %.1f s%s", file.name.c_str(),
               up->nSent, up->pPlan->nToSend, std::min(up->pStep->nLine, file.nLines), file.nLines,
               dRate, dElapsed, fFinal ? " Ready\n" : "");
    if (pView->pCaller)
        SendToCaller(pView->pCaller, kDoorProgress, strText);
    else
        ShowProgressLine(strText);
}

// A "{ kkk" pause: on a terminal the user goes on with Return; with none there is nobody
// to ask, so the upload goes on.
int Pause(const Run& up) {
    if (!IsConsole(Stream::In)) {
        SayAt(up, "pause ({ kkk) passed over: no terminal to wait at");
        return kExitOk;
    }
    SayAt(up, "paused ({ kkk): press Return to go on");
    FlushKeys();
    for (;;) {
        const int nReady = WaitFor(KeysAlone(), kForever);
        if (nReady == kIoInterrupted) return InterruptedStatus();
        uint8_t ab[kReadSize];
        const long n = ReadKeys(ab, sizeof ab);
        if (n == kIoInterrupted) return InterruptedStatus();
        if (n == 0) return kExitOk; // the terminal went away: nothing to wait for
        if (n < 0) {
            // Going on unasked would send what the user wanted to look at first.
            SayAt(up, "the terminal: %s", PlatformError().c_str());
            return kExitTrouble;
        }
        for (long i = 0; i < n; ++i)
            if (ab[i] == '\n' || ab[i] == '\r') return kExitOk;
    }
}

// What a failed read or write of the line comes to.
int LineFailed(const Run& up, long nIo, const char* pszWhat) {
    if (nIo == kIoInterrupted) return InterruptedStatus();
    if (nIo == kIoTimedOut) {
        SayAt(up, "%s in %g s", pszWhat, up.pOpt->dTimeout);
        return kExitNoAnswer;
    }
    SayAt(up, "%s", LineTrouble(up.pLine, nIo).c_str());
    up.pLine->fLost = true; // a hang-up, or an error that leaves the line unusable
    return kExitTrouble;
}

// Sends the step's line and waits until the answer watch has seen its answer end.
int SendAndWait(Run* up) {
    Line* pLine = up->pLine;
    const std::string& text = up->pStep->text;
    const double dDeadline = up->pOpt->dTimeout > 0 ? Now() + up->pOpt->dTimeout : kForever;
    AnswerWatch* pWatch = &up->watch;
    StartAnswerWatch(pWatch, up->pOpt->board, text);
    up->strRest.clear();
    LogSent(text);
    const long nWritten =
        WriteLine(pLine, reinterpret_cast<const uint8_t*>(text.data()), text.size(), dDeadline);
    if (nWritten <= 0) return LineFailed(*up, nWritten, "the line took nothing more");
    // On a serial line an answer comes a character at a time, and a wake for each would cost
    // some 11 000 wakes a second at 115 200 baud. Once answers have shown that they come at
    // a wire's pace (a wire, or a board slower than one), the parts of an answer gather for
    // a few characters' time, and since the board cannot have the line's CR before the line
    // has left the wire, the wait starts only then. A board on no wire answers whole and is
    // not kept waiting. Every kProbeEvery-th line waits at once again, to see whether
    // answers still come so.
    const double dSent = Now();
    const double dOut = dSent + static_cast<double>(text.size()) * pLine->dByteSeconds;
    const double dGather = std::min(kGatherBytes * pLine->dByteSeconds, kGatherMaxSeconds);
    const bool fProbe = !pLine->fPaced || ++pLine->nSinceProbe >= kProbeEvery;
    if (fProbe)
        pLine->nSinceProbe = 0;
    else
        SleepUntil(dOut + dGather);
    int nParts = 0;
    uint8_t ab[kReadSize];
    while (pWatch->end == AnswerEnd::Open) {
        // An interruption may have come in any wait, the gathering pause's too.
        if (Interruption()) return InterruptedStatus();
        // A board's quiet time may end the answer before the line's own time runs out.
        const double dQuiet = AnswerWatchDeadline(pWatch);
        const bool fQuietFirst =
            dQuiet != kForever && (dDeadline == kForever || dQuiet < dDeadline);
        const long n = ReadLine(pLine, ab, sizeof ab, fQuietFirst ? dQuiet : dDeadline);
        if (n == kIoTimedOut && fQuietFirst) {
            ExpireAnswerWatch(pWatch, Now());
            continue;
        }
        // Out of time while an error's rows still come: the line is rejected all the same.
        if (n == kIoTimedOut && ExpireAnswerWatch(pWatch, kForever) != AnswerEnd::Open) break;
        if (n <= 0) return LineFailed(*up, n, "no answer from the board");
        LogReceived(ab, static_cast<size_t>(n));
        if (FeedAnswerWatch(pWatch, ab, static_cast<size_t>(n), Now()) != AnswerEnd::Open)
            up->strRest.assign(reinterpret_cast<char*>(ab) + pWatch->nUsed,
                               static_cast<size_t>(n) - pWatch->nUsed);
        ++nParts;
        // Paced: the answer came in parts, as a wire brings it, and ended no sooner than the
        // wire allows: after the line had left it, and after the answer's own bytes (the
        // echo among them) had crossed it. A late answer in one piece is a slow board, or a
        // busy machine; one in parts but sooner, a board on no wire at all, answering at once.
        if (pWatch->end == AnswerEnd::Open && pLine->fPaced)
            SleepUntil(Now() + dGather);
        else if (fProbe && pLine->dByteSeconds > 0)
            pLine->fPaced = nParts >= kPacedParts &&
                            Now() >= std::max(dOut, dSent + static_cast<double>(std::min<size_t>(
                                                                pWatch->nBytes, kRXBufSize)) *
                                                                pLine->dByteSeconds);
    }
    return kExitOk;
}

int SendStep(Run* up) {
    const PlanStep& step = *up->pStep;
    if (step.fCut) SayAt(*up, "%s", gszLineTooLong);
    // The line as it goes, without its CR; a cut line has none, and shows whole.
    const size_t nText = step.text.size() - (step.text.back() == ASCII_CR ? 1 : 0);
    for (size_t i = 0; i < up->nViews; ++i)
        if (up->aView[i].fVisible)
            PutOut(&up->aView[i],
                   Format("<%u> %.*s\n", step.nLine, static_cast<int>(nText), step.text.data()));
    const int nExit = SendAndWait(up);
    if (nExit != kExitOk) return nExit;
    if (up->watch.end == AnswerEnd::Rejected) {
        // The message names the error's row; -v shows the rest of a board's rows.
        for (size_t i = 0; i < up->nViews; ++i)
            if (up->aView[i].fVisible && !up->pOpt->board.oks.empty())
                ShowAnswer(*up, &up->aView[i]);
        // The error came before this line's echo: the line before, taken as done when the
        // board fell quiet after its echo, had failed.
        if (up->watch.fEarlier && up->pLast) up->pStep = up->pLast;
        SayAt(*up, "%s", ErrorRow(&up->watch).c_str());
        return kExitRejected;
    }
    up->pLast = up->pStep;
    ++up->nSent;
    for (size_t i = 0; i < up->nViews; ++i) {
        View* pView = &up->aView[i];
        if (pView->fVisible)
            ShowAnswer(*up, pView);
        else if (pView->fBar)
            DrawProgress(up, pView, false);
        else if (step.nLine % 10 == 1)
            PutDots(pView, ".");
    }
    return kExitOk;
}

// The messages at a file's start and end: of the files named, in fast mode.
void BeginFile(Run* up) {
    const PlanFile& file = up->pPlan->files[static_cast<size_t>(up->pStep->nFile)];
    for (size_t i = 0; i < up->nViews; ++i) {
        View* pView = &up->aView[i];
        if (pView->fBar)
            DrawProgress(up, pView, false);
        else if (!pView->fVisible && file.nParent < 0)
            PutDots(pView, file.name + ": Loading ");
    }
}

void EndFile(Run* up, SentFiles* pSent) {
    const PlanFile& file = up->pPlan->files[static_cast<size_t>(up->pStep->nFile)];
    pSent->insert(file.id);
    if (file.nParent >= 0) return;
    for (size_t i = 0; i < up->nViews; ++i) {
        View* pView = &up->aView[i];
        if (pView->fBar)
            DrawProgress(up, pView, true);
        else
            PutDots(pView, pView->fVisible ? file.name + ": Ready\n" : " Ready\n");
    }
}

// A caller that hung up, or asked to stop (Ctrl+C there), ends its upload after the line
// under way; the session goes on.
bool CallerStopped(Caller* pCaller) {
    if (!pCaller || pCaller->fStopped) return pCaller != nullptr;
    uint8_t ab[kReadSize];
    const long n = ReadPeer(pCaller->pPeer, ab, sizeof ab, Now());
    pCaller->fGone = n < 0 && n != kIoInterrupted;
    pCaller->fStopped = n != kIoTimedOut && n != kIoInterrupted;
    return pCaller->fStopped;
}

// The files named at the top of the plan, for the log.
std::string TopFiles(const Plan& plan) {
    std::string s;
    for (const PlanFile& file : plan.files)
        if (file.nParent < 0) s += (s.empty() ? "" : " ") + file.name;
    return s;
}

const char* OutcomeText(int nExit) {
    switch (nExit) {
    case kExitRejected: return "stopped: a line rejected";
    case kExitNoAnswer: return "stopped: no answer";
    case kExitTrouble: return "stopped: the line or the terminal failed";
    default: return "stopped: interrupted";
    }
}

} // namespace

// ---- The reader's platform layer.
ReadResult ReadSourceByte(SourceText* pText, uint8_t* pb) {
    if (pText->at >= pText->bytes.size()) return ReadResult::End;
    *pb = pText->bytes[pText->at++];
    return ReadResult::Byte;
}

void ReportLineTooLong(SourceText* pText) {
    pText->fCut = true; // told when the line goes up
}

void SignalAnswer() {} // the one thread that waits is the one that scans

void Say(const char* fmt, ...) {
    char sz[kSayTextSize] = "velka-load: ";
    const size_t nAt = strlen(sz);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(sz + nAt, sizeof sz - nAt - 1, fmt, ap);
    va_end(ap);
    strcat(sz, "\n");
    SayText(sz);
}

void SayRaw(const char* fmt, ...) {
    char sz[kSayTextSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(sz, sizeof sz, fmt, ap);
    va_end(ap);
    SayText(sz);
}

void ShowProgressLine(const std::string& strText) {
    fputs(EraseLineText(), stderr);
    fputs(strText.c_str(), stderr);
    gfProgressShown = strText.empty() || strText.back() != '\n';
}

void ShowDots(const std::string& strText) {
    fputs(strText.c_str(), stderr);
    gfDotsShown = strText.empty() || strText.back() != '\n';
}

void EchoSaysTo(Caller* pCaller) {
    gpEcho = pCaller;
}

void FlushCaller(Caller* pCaller) {
    if (!pCaller->fGone && !pCaller->strPending.empty() &&
        !SendDoorMessage(pCaller->pPeer, pCaller->cPending, pCaller->strPending))
        pCaller->fGone = pCaller->fStopped = true;
    pCaller->strPending.clear();
    pCaller->dFlushed = Now();
}

int InterruptedStatus() {
    const int nSignal = Interruption();
    return nSignal ? 128 + nSignal : 0;
}

int Upload(Line* pLine, const Plan& plan, const UploadOptions& opt, SentFiles* pSent,
           Caller* pCaller) {
    Run up;
    up.pLine = pLine;
    up.pPlan = &plan;
    up.pOpt = &opt;
    up.pCaller = pCaller;
    up.dStart = Now();
    up.aView[up.nViews++] = {nullptr, opt.fVisible, !opt.fVisible && IsConsole(Stream::Err), 0};
    if (pCaller)
        up.aView[up.nViews++] = {pCaller, pCaller->fVisible, !pCaller->fVisible && pCaller->fBar,
                                 0};
    if (plan.files.empty()) return kExitOk; // -i with no files: no upload to log
    LogEvent("upload of %s started", TopFiles(plan).c_str());
    int nExit = kExitOk;
    for (const PlanStep& step : plan.steps) {
        up.pStep = &step;
        switch (step.kind) {
        case StepKind::Begin: BeginFile(&up); break;
        case StepKind::End: EndFile(&up, pSent); break;
        case StepKind::Pause: nExit = Pause(up); break;
        case StepKind::Send: nExit = SendStep(&up); break;
        }
        if (nExit == kExitOk && CallerStopped(pCaller)) nExit = kExitStopped;
        if (nExit != kExitOk) break;
    }
    if (nExit >= 128) SayAt(up, "interrupted");
    if (pCaller) FlushCaller(pCaller);
    const std::string strAt = up.pStep ? PlaceOf(plan, up.pStep->nFile, up.pStep->nLine) : "  ";
    if (nExit == kExitOk)
        LogEvent("upload of %s went up; lines sent: %u", TopFiles(plan).c_str(), up.nSent);
    else
        LogEvent("upload of %s %s at %.*s", TopFiles(plan).c_str(), OutcomeText(nExit),
                 static_cast<int>(strAt.size()) - 2, strAt.c_str());
    return nExit;
}
