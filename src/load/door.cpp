// door.cpp: the session's door. While velka-load -i holds a line, a velka-load started
// elsewhere for the same line (an editor's build task, a Makefile, another shell) hands its
// upload over instead of being refused: the session plans the files where the caller
// stands, uploads them as a typed #include, and tells the caller what it would have printed
// alone, then its exit status. One upload at a time; the next caller waits its turn.
#include "load.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kRequestSeconds = 2;     // a caller that connects and says nothing
constexpr double kCallerWriteSeconds = 2; // a caller that stops reading
constexpr double kStopGraceSeconds = 2;   // after Ctrl+C: the session's last words

uint64_t HashKey(const std::string& s) {
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// Short names for the endpoint: socket paths are short, and a line's name may be long.
std::vector<std::string> EndpointNames(const std::string& strDevice) {
    std::vector<std::string> names;
    for (const std::string& strKey : LineKeys(strDevice)) {
        char sz[24];
        snprintf(sz, sizeof sz, "%016llx", static_cast<unsigned long long>(HashKey(strKey)));
        names.push_back(sz);
    }
    return names;
}

// The session holding the line, by the first of its names that one answers at.
Peer* FindSession(const std::string& strDevice, double dTurn, bool* pfBusy) {
    for (const std::string& strName : EndpointNames(strDevice)) {
        std::string strWhy;
        Peer* pPeer = ConnectEndpoint(strName, dTurn, pfBusy, &strWhy);
        if (pPeer || *pfBusy) return pPeer;
    }
    return nullptr;
}

// Reads until one whole message is there, or the deadline.
long ReadDoorMessage(Peer* pPeer, std::string* pBuf, double dDeadline, char* pcKind,
                     std::string* pstrText) {
    for (;;) {
        const int nTaken = TakeDoorMessage(pBuf, pcKind, pstrText);
        if (nTaken != 0) return nTaken > 0 ? 1 : kIoFailed;
        uint8_t ab[kReadSize];
        const long n = ReadPeer(pPeer, ab, sizeof ab, dDeadline);
        if (n <= 0) return n;
        pBuf->append(reinterpret_cast<char*>(ab), static_cast<size_t>(n));
    }
}

// ---- The caller's side.

// What the session said, shown as this program would have shown it.
bool ShowDoorMessage(char cKind, const std::string& strText, int* pnExit) {
    switch (cKind) {
    case kDoorOut:
        fwrite(strText.data(), 1, strText.size(), stdout);
        fflush(stdout);
        return false;
    case kDoorErr: SayRaw("%s", strText.c_str()); return false;
    case kDoorProgress: ShowProgressLine(strText); return false;
    case kDoorDots: ShowDots(strText); return false;
    case kDoorStatus: *pnExit = atoi(strText.c_str()); return true;
    default: return false; // a later version's
    }
}

// The upload's messages until its status. Ctrl+C here asks the session to stop after the
// line under way, and its last words are still shown.
int FollowUpload(Peer* pPeer, std::string* pBuf, const std::string& strDevice) {
    int nSignal = 0;
    double dDeadline = kForever;
    for (;;) {
        char cKind = 0;
        std::string strText;
        const long n = ReadDoorMessage(pPeer, pBuf, dDeadline, &cKind, &strText);
        if (n == kIoInterrupted && !nSignal) {
            nSignal = Interruption();
            ClearInterruption(); // the session's last words are still to be read
            SendDoorMessage(pPeer, kDoorStop, "");
            dDeadline = Now() + kStopGraceSeconds;
            continue;
        }
        if (n <= 0) {
            if (nSignal) return 128 + nSignal;
            if (n == kIoInterrupted) return InterruptedStatus();
            Say("the session on %s ended before the upload did", strDevice.c_str());
            return kExitTrouble;
        }
        int nExit = kExitOk;
        if (ShowDoorMessage(cKind, strText, &nExit)) return nSignal ? 128 + nSignal : nExit;
    }
}

void SayBusy(const std::string& strDevice, double dTimeout) {
    Say("the session on %s is busy with another upload: no turn in %g s", strDevice.c_str(),
        dTimeout);
}

// ---- The session's side.

void Refuse(Peer* pPeer, const std::string& strWhy) {
    SendDoorMessage(pPeer, kDoorErr, "velka-load: " + strWhy + "\n");
    SendDoorMessage(pPeer, kDoorStatus, std::to_string(kExitTrouble));
}

// The request of the program let in, or false when it sent none that is one.
bool ReadRequest(Peer* pPeer, HandOff* pReq) {
    std::string strBuf, strText, strWhy;
    char cKind = 0;
    if (ReadDoorMessage(pPeer, &strBuf, Now() + kRequestSeconds, &cKind, &strText) <= 0)
        return false;
    if (cKind != kDoorRequest || !DecodeHandOff(strText, pReq, &strWhy)) {
        Refuse(pPeer, "the session took no upload from this: " +
                          (strWhy.empty() ? std::string("not a request") : strWhy));
        return false;
    }
    // A caller whose -t ran out while it waited its turn has gone: nothing for it.
    uint8_t b;
    const long n = ReadPeer(pPeer, &b, 1, Now());
    return n == kIoTimedOut;
}

} // namespace

bool SendDoorMessage(Peer* pPeer, char cKind, const std::string& strText) {
    const std::string s = DoorMessage(cKind, strText);
    return WritePeer(pPeer, reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                     Now() + kCallerWriteSeconds) == static_cast<long>(s.size());
}

bool HandOver(const std::string& strDevice, const HandOff& req, int* pnExit) {
    const double dTurn = req.dTimeout > 0 ? Now() + req.dTimeout : kForever;
    bool fBusy = false;
    Peer* pPeer = FindSession(strDevice, dTurn, &fBusy);
    if (!pPeer && fBusy) {
        SayBusy(strDevice, req.dTimeout);
        *pnExit = kExitNoAnswer;
        return true;
    }
    if (!pPeer) return false; // no session here: the line is opened as it stands
    if (!SendDoorMessage(pPeer, kDoorRequest, EncodeHandOff(req))) {
        ClosePeer(pPeer);
        return false;
    }
    // The session takes one upload at a time: this one waits its turn within its -t.
    std::string strBuf, strText;
    for (;;) {
        char cKind = 0;
        const long n = ReadDoorMessage(pPeer, &strBuf, dTurn, &cKind, &strText);
        if (n == kIoTimedOut) {
            SayBusy(strDevice, req.dTimeout);
            *pnExit = kExitNoAnswer;
        } else if (n == kIoInterrupted) {
            *pnExit = InterruptedStatus();
        } else if (n < 0) {
            Say("the session on %s ended before the upload began", strDevice.c_str());
            *pnExit = kExitTrouble;
        } else if (cKind == kDoorTaken) {
            *pnExit = FollowUpload(pPeer, &strBuf, strDevice);
        } else if (!ShowDoorMessage(cKind, strText, pnExit)) {
            continue;
        }
        ClosePeer(pPeer);
        return true;
    }
}

Endpoint* OpenDoor(const Line& line) {
    if (line.device.empty()) return nullptr; // the simulated board: nobody else can name it
    std::string strWhy;
    Endpoint* pEndpoint = OpenEndpoint(EndpointNames(line.device), &strWhy);
    if (!pEndpoint && !strWhy.empty())
        Say("uploads from elsewhere cannot be handed to this session: %s", strWhy.c_str());
    return pEndpoint;
}

void ServeKnock(Line* pLine, Endpoint* pEndpoint, const UploadOptions& opt, SentFiles* pSent,
                LastUpload* pLast) {
    Peer* pPeer = AcceptPeer(pEndpoint);
    if (!pPeer) return;
    HandOff req;
    if (!ReadRequest(pPeer, &req)) {
        ClosePeer(pPeer);
        return;
    }
    if (req.nBaud && req.nBaud != pLine->nBaud) {
        Refuse(pPeer, pLine->name + " runs at " + std::to_string(pLine->nBaud) +
                          " baud in the session that holds it, not " + std::to_string(req.nBaud) +
                          ": nothing sent");
    } else if (!req.strBoard.empty() && req.strBoard != DescribeBoard(opt.board)) {
        Refuse(pPeer, "the session that holds " + pLine->name + " uploads by its own rules, " +
                          DescribeBoard(opt.board) + ": name those, or none: nothing sent");
    } else if (!pLine->pPort) {
        Refuse(pPeer, pLine->name + " is away from the session that holds it: nothing sent");
    } else {
        Caller caller;
        caller.pPeer = pPeer;
        caller.fVisible = req.fVisible;
        caller.fBar = req.fBar;
        SendDoorMessage(pPeer, kDoorTaken, "");
        UploadOptions optCaller = opt;
        optCaller.dTimeout = req.dTimeout;
        std::string strFiles;
        for (const std::string& strFile : req.files)
            strFiles += " " + strFile;
        Say("handed over from %s:%s", req.strDir.c_str(), strFiles.c_str());
        LogEvent("upload handed over from %s:%s", req.strDir.c_str(), strFiles.c_str());
        EchoSaysTo(&caller);
        Plan plan;
        int nExit = kExitTrouble;
        if (req.reset.fReset) {
            // The board loses what went up: #require sends again.
            nExit = ResetBoard(pLine, req.reset, req.dTimeout);
            pSent->clear();
        }
        if ((!req.reset.fReset || nExit == kExitOk) &&
            MakePlan(req.files, *pSent, &plan, &opt.board, req.strDir))
            nExit = Upload(pLine, plan, optCaller, pSent, &caller);
        FlushCaller(&caller);
        EchoSaysTo(nullptr);
        if (Interruption()) ClearInterruption(); // Ctrl+C here ended the upload, not the session
        SendDoorMessage(pPeer, kDoorStatus, std::to_string(nExit));
        *pLast = {req.files, req.strDir, PlanPaths(plan)};
    }
    ClosePeer(pPeer);
}
