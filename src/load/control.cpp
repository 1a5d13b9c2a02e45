// control.cpp: the board's control lines from velka-load: DTR and RTS set as the line opens,
// a pulse on one of them or a BREAK, and the reset before an upload, which waits until the
// board has fallen quiet so that its start-up text is shown and never taken for an answer.
// A serial device's lines are the platform layer's; an rfc2217:// line's are the server's,
// set by SET-CONTROL and each confirmed; raw TCP and the simulated board have none.
#include "load.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kLinePulseSeconds = 0.1;     // long enough for a reset circuit's capacitor
constexpr double kBreakPulseSeconds = 0.25;   // what tcsendbreak gives: boards expect as much
constexpr double kConfirmSeconds = 2;         // as the settings: the server sets a real UART
constexpr size_t kStartupShownSize = 4096;    // start-up text shown; more is only counted
constexpr size_t kShownRowSize = 4 * 256 + 1; // a row of it, escaped, as messages show it

const char* SignalName(LineSignal signal) {
    switch (signal) {
    case LineSignal::Dtr: return "DTR";
    case LineSignal::Rts: return "RTS";
    case LineSignal::Break: return "BREAK";
    }
    return "";
}

// Where the line rests between pulses: as --dtr and --rts set it (a device opens with both
// raised), with no BREAK.
bool RestsOn(const Line* pLine, LineSignal signal) {
    if (signal == LineSignal::Break) return false;
    return (signal == LineSignal::Dtr ? pLine->dtr : pLine->rts) != Level::Off;
}

bool CarriesControl(const Line* pLine, std::string* pstrWhy) {
    if (!pLine->pPort) {
        *pstrWhy = pLine->name + " is away";
        return false;
    }
    if (pLine->fTelnet || IsSerialPort(pLine->pPort)) return true;
    if (pLine->device.empty())
        *pstrWhy = "the simulated board has no DTR, RTS or BREAK";
    else
        *pstrWhy = pLine->name + ": raw TCP carries no DTR, RTS or BREAK: rfc2217://" +
                   pLine->name + " does, where the server speaks RFC 2217";
    return false;
}

uint8_t ControlValue(LineSignal signal, bool fOn) {
    switch (signal) {
    case LineSignal::Dtr: return fOn ? kControlDtrOn : kControlDtrOff;
    case LineSignal::Rts: return fOn ? kControlRtsOn : kControlRtsOff;
    case LineSignal::Break: return fOn ? kControlBreakOn : kControlBreakOff;
    }
    return 0;
}

// 1: set (confirmed, over RFC 2217); 0: the server did not confirm it by dConfirmBy; else a
// kIo code, the reason in *pstrWhy (left empty for an interruption).
long SetSignal(Line* pLine, LineSignal signal, bool fOn, double dConfirmBy,
               std::vector<uint8_t>* pData, std::string* pstrWhy) {
    const std::string strWhat = std::string(SignalName(signal)) + (fOn ? " on" : " off");
    if (pLine->fTelnet) {
        const long nIo = SetRemoteControl(pLine, ControlValue(signal, fOn), dConfirmBy, pData);
        if (nIo == kIoTimedOut)
            *pstrWhy = pLine->name + ": the server did not confirm " + strWhat + " (RFC 2217)";
        else if (nIo < 0 && nIo != kIoInterrupted)
            *pstrWhy = LineTrouble(pLine, nIo);
        if (nIo < 0 && nIo != kIoTimedOut && nIo != kIoInterrupted) pLine->fLost = true;
        return nIo == kIoTimedOut ? 0 : nIo;
    }
    const bool fDone =
        signal == LineSignal::Break
            ? SetBreak(pLine->pPort, fOn)
            : SetControlLine(pLine->pPort,
                             signal == LineSignal::Dtr ? ControlLine::Dtr : ControlLine::Rts, fOn);
    if (fDone) return 1;
    *pstrWhy = pLine->name + ": cannot set " + strWhat + ": " + PortError(pLine->pPort);
    return kIoFailed;
}

// The start-up text on standard error, a row at a time, its control bytes escaped.
void ShowStartupText(const std::vector<uint8_t>& text, size_t nMore) {
    char sz[kShownRowSize];
    size_t n = 0;
    auto endRow = [&sz, &n] {
        if (n) SayRaw("  %.*s\n", static_cast<int>(n), sz);
        n = 0;
    };
    for (uint8_t b : text) {
        if (b == ASCII_CR || b == ASCII_LF) {
            endRow();
            continue;
        }
        if (n + 5 >= sizeof sz) endRow();
        if (b < 0x20 || b >= 0x7F)
            n += static_cast<size_t>(snprintf(sz + n, sizeof sz - n, "\\x%02X", b));
        else
            sz[n++] = static_cast<char>(b);
    }
    endRow();
    if (nMore) SayRaw("  (and %lu bytes more)\n", static_cast<unsigned long>(nMore));
}

// Keeps what the board says after the reset, up to what is shown.
void KeepStartupText(std::vector<uint8_t>* pText, size_t* pnMore, const uint8_t* pb, size_t n) {
    LogReceived(pb, n);
    const size_t nKept =
        std::min(n, kStartupShownSize - std::min(kStartupShownSize, pText->size()));
    pText->insert(pText->end(), pb, pb + nKept);
    *pnMore += n - nKept;
}

} // namespace

bool ApplyLineLevels(Line* pLine, std::string* pstrWhy) {
    const struct {
        Level level;
        LineSignal signal;
    } aLines[] = {{pLine->dtr, LineSignal::Dtr}, {pLine->rts, LineSignal::Rts}};
    for (const auto& line : aLines) {
        if (line.level == Level::AsOpened) continue;
        std::vector<uint8_t> none;
        if (SetSignal(pLine, line.signal, line.level == Level::On, kForever, &none, pstrWhy) != 1)
            return false;
    }
    return true;
}

double PulseSeconds(LineSignal signal, double dSeconds) {
    if (dSeconds > 0) return dSeconds;
    return signal == LineSignal::Break ? kBreakPulseSeconds : kLinePulseSeconds;
}

std::string DescribePulse(const Line* pLine, LineSignal signal, double dSeconds) {
    char sz[64];
    const double dMs = PulseSeconds(signal, dSeconds) * 1000;
    if (signal == LineSignal::Break)
        snprintf(sz, sizeof sz, "BREAK for %.0f ms", dMs);
    else
        snprintf(sz, sizeof sz, "%s %s for %.0f ms", SignalName(signal),
                 RestsOn(pLine, signal) ? "dropped" : "raised", dMs);
    return sz;
}

int PulseSignal(Line* pLine, LineSignal signal, double dSeconds, std::vector<uint8_t>* pData,
                std::string* pstrWhy) {
    pstrWhy->clear();
    if (!CarriesControl(pLine, pstrWhy)) return kExitTrouble;
    const bool fRest = RestsOn(pLine, signal);
    const double dConfirm = std::min(kConfirmSeconds, pLine->dNegotiateSeconds);
    long nSet = SetSignal(pLine, signal, !fRest, Now() + dConfirm, pData, pstrWhy);
    if (nSet == 0 || nSet == kIoInterrupted) {
        // The server may have acted all the same: the line is put back, unawaited.
        std::string strIgnored;
        SetSignal(pLine, signal, fRest, Now(), pData, &strIgnored);
    }
    if (nSet != 1) return nSet == kIoInterrupted ? InterruptedStatus() : kExitTrouble;
    // Ctrl+C ends the pulse at once, but the line is put back at rest all the same.
    SleepUntil(Now() + PulseSeconds(signal, dSeconds));
    const int nInterrupted = InterruptedStatus();
    std::string strWhy;
    nSet = SetSignal(pLine, signal, fRest, Now() + dConfirm, pData, &strWhy);
    if (nInterrupted) return nInterrupted;
    if (nSet == 1) return kExitOk;
    *pstrWhy = strWhy;
    return nSet == kIoInterrupted ? InterruptedStatus() : kExitTrouble;
}

int ResetBoard(Line* pLine, const ResetOptions& reset, double dTimeout) {
    const std::string strPulse = DescribePulse(pLine, reset.signal, reset.dPulseSeconds);
    std::vector<uint8_t> text;
    size_t nMore = 0;
    std::string strWhy;
    const int nPulse = PulseSignal(pLine, reset.signal, reset.dPulseSeconds, &text, &strWhy);
    if (nPulse != kExitOk) {
        if (!strWhy.empty()) Say("%s: the board was not reset", strWhy.c_str());
        LogEvent("reset (%s) failed", strPulse.c_str());
        return nPulse;
    }
    Say("reset: %s", strPulse.c_str());
    LogEvent("reset: %s", strPulse.c_str());
    std::vector<uint8_t> got;
    got.swap(text);
    KeepStartupText(&text, &nMore, got.data(), got.size());
    // Quiet for kResetQuietSeconds, or for all of -t where that is shorter.
    const double dQuiet =
        dTimeout > 0 ? std::min(kResetQuietSeconds, dTimeout) : kResetQuietSeconds;
    const double dEnd = dTimeout > 0 ? Now() + dTimeout : kForever;
    double dLast = Now();
    int nExit = kExitOk;
    for (;;) {
        const double dQuietBy = dEnd < 0 ? dLast + dQuiet : std::min(dLast + dQuiet, dEnd);
        uint8_t ab[kReadSize];
        const long n = ReadLine(pLine, ab, sizeof ab, dQuietBy);
        if (n > 0) {
            KeepStartupText(&text, &nMore, ab, static_cast<size_t>(n));
            dLast = Now();
            continue;
        }
        if (n == kIoTimedOut && Now() >= dLast + dQuiet) break;
        if (n == kIoTimedOut) {
            Say("the board did not fall quiet in %g s after the reset", dTimeout);
            nExit = kExitNoAnswer;
        } else if (n == kIoInterrupted) {
            nExit = InterruptedStatus();
        } else {
            Say("%s", LineTrouble(pLine, n).c_str());
            pLine->fLost = true;
            nExit = kExitTrouble;
        }
        break;
    }
    ShowStartupText(text, nMore);
    return nExit;
}
