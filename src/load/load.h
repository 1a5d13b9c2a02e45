// load.h: velka-load, the upload from a shell, written once for POSIX and Windows over the
// layer of platform.h: the line it talks on (a serial device, a network serial server or
// the simulated board), the sources and what they include, checked whole before the first
// byte goes out, the upload of them and the terminal of --interactive. Single-threaded:
// every wait is one call of the platform layer that also wakes for interruption.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "loader.h"
#include "platform.h"
#include "telnet.h"

// Exit statuses; an interruption by signal N ends with 128 + N.
constexpr int kExitOk = 0;
constexpr int kExitRejected = 1;
constexpr int kExitTrouble = 2; // usage, file or device
constexpr int kExitNoAnswer = 3;
constexpr int kExitStopped = 128 + 2; // as Ctrl+C ends it: the caller of a hand-off stopped it

constexpr int kDefaultBaud = 19200;
constexpr unsigned kReadSize = 4096; // the line's bytes taken at a time

// A source file held whole, as the shared reader reads it (loadplatform.h).
struct SourceText {
    std::string name; // as given, for messages
    std::vector<uint8_t> bytes;
    size_t at = 0;
    bool fCut = false; // the reader cut the line it is building at the column limit
};

// A modem control line's level: as the device opened it, or as --dtr and --rts set it.
enum class Level : uint8_t { AsOpened, On, Off };

struct Line {
    Port* pPort = nullptr;
    std::string name;   // as the user gave it, for messages
    std::string device; // what OpenLine opened, to open again; "" for the simulated board
    int nBaud = kDefaultBaud;
    bool fLost = false;       // the line went away (unplugged, hung up, an I/O error)
    double dByteSeconds = 0;  // a character's time on a serial line; 0 where none is known
    bool fPaced = false;      // answers come no sooner than a serial line allows
    unsigned nSinceProbe = 0; // lines since that was last seen
    // rfc2217://: Telnet on the socket; every byte read or written goes through it.
    bool fTelnet = false;
    TelnetState telnet;
    double dNegotiateSeconds = 10; // the bound on opening it (-t)
    // --dtr and --rts: set at every open. A device opens with both raised.
    Level dtr = Level::AsOpened;
    Level rts = Level::AsOpened;
    bool fControl = false; // the command line drives the lines: a line without them is refused
};

// ---- The plan of an upload: every file it sends, read and checked before the first byte
// goes out, and the steps that send them, includes already in their places.
struct PlanFile {
    std::string name; // as the including line (or the command line) named it
    std::string path; // where it was found
    std::string id;   // FileIdentity: the same file however named
    int nParent = -1; // the including file, or -1
    uint32_t nParentLine = 0;
    uint32_t nLines = 0; // the file's own lines
};

enum class StepKind { Begin, Send, Pause, End };

struct PlanStep {
    StepKind kind;
    int nFile;
    uint32_t nLine;    // the file's own line
    std::string text;  // Send: the line and its CR, as the reader built it
    bool fCut = false; // Send: cut at the column limit
};

struct Plan {
    std::vector<PlanFile> files;
    std::vector<PlanStep> steps;
    uint32_t nToSend = 0;
    std::string strDir; // where the names start; "" the working directory
};

// Files that have gone up whole in this run or session, for #require.
using SentFiles = std::set<std::string>;

// Prints "velka-load: " and the text on standard error; keeps the progress line whole.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the text as it stands on standard error, clearing a progress line first.
void SayRaw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// line.cpp: the line named on the command line, and the rate.
bool ParseBaud(const char* psz, int* pnBaud);
// 1: the file gave a rate (and a port, where it names one here); 0: no such file; -1: it
// gives no rate velka-load has (*pstrWhy says what it gives).
int ReadSettingsFile(const char* pszPath, int* pnBaud, std::string* pstrDevice,
                     std::string* pstrWhy);
// pstrWhy: the reason a failure is kept there instead of said.
bool OpenLine(const std::string& strDevice, int nBaud, Line* pLine, std::string* pstrWhy = nullptr);
bool StartSimulated(const char* pszArgv0, int nBaud, Line* pLine);
void CloseLine(Line* pLine);
void ListDevices();
// The line's data, through Telnet on an rfc2217:// line: as ReadPort and WritePort.
long ReadLine(Line* pLine, uint8_t* pb, size_t nMax, double dDeadline);
long WriteLine(Line* pLine, const uint8_t* pb, size_t n, double dDeadline);
// The same line however named: a device as the system knows it (and, where that differs,
// as named), a server by host and port.
std::vector<std::string> LineKeys(const std::string& strDevice);
// rfc2217://: a SET-CONTROL with the value, and the server's confirmation awaited until the
// deadline; the board's data that comes meanwhile is appended to *pData. 1: confirmed; else
// kIoTimedOut or another kIo code.
long SetRemoteControl(Line* pLine, uint8_t bValue, double dDeadline, std::vector<uint8_t>* pData);
// Messages for what a read or write of the line came to.
std::string LineTrouble(const Line* pLine, long nIo);

// plan.cpp
// Reads and checks the files and all they include, by the board's source rules (nullptr: the
// Nivor's); false (with the message said) when one is missing, unreadable or includes
// itself, or breaks the board's rules. strDir: where the names start, "" the working
// directory.
bool MakePlan(const std::vector<std::string>& names, const SentFiles& sent, Plan* pPlan,
              const BoardRules* pRules = nullptr, const std::string& strDir = "");
// The paths of a plan's files, as found (standard input left out): what --watch watches.
std::vector<std::string> PlanPaths(const Plan& plan);
// "FILE:LINE: " for a step, and the include chain below a message.
std::string PlaceOf(const Plan& plan, int nFile, uint32_t nLine);
void SayChain(const Plan& plan, int nFile);
// The name a line "#include FILE" or "#require FILE" includes ("" if it is no such line),
// and whether it is a #require.
std::string IncludedName(const uint8_t* pb, size_t n, bool* pfRequire);

// control.cpp: the board's control lines, whatever carries them: a serial device's own, or
// RFC 2217's SET-CONTROL on an rfc2217:// line; raw TCP and the simulated board have none.
enum class LineSignal : uint8_t { Dtr, Rts, Break };
struct ResetOptions {
    bool fReset = false;                 // --reset: the board is reset before the upload
    LineSignal signal = LineSignal::Dtr; // the line --reset and a typed #reset pulse
    double dPulseSeconds = 0;            // 0: the signal's own (0.1 s, a BREAK 0.25 s)
};
// "--reset dtr", "rts:50", "break:500": false when it names no such line or length.
bool ParseReset(const char* psz, ResetOptions* pReset);
// The reset as ParseReset takes it: "dtr", "break:400".
std::string ResetText(const ResetOptions& reset);
// --dtr and --rts as the line opens; false with the reason.
bool ApplyLineLevels(Line* pLine, std::string* pstrWhy);
// The pulse's length, the signal's own where none is given.
double PulseSeconds(LineSignal signal, double dSeconds);
// What a pulse does, for messages and the log: "DTR dropped for 100 ms".
std::string DescribePulse(const Line* pLine, LineSignal signal, double dSeconds);
// Takes the signal away from its rest for dSeconds and back. kExitOk; else the status
// with *pstrWhy (left empty for an interruption). What the board sent meanwhile, where it
// had to be read (rfc2217://), is appended to *pData.
int PulseSignal(Line* pLine, LineSignal signal, double dSeconds, std::vector<uint8_t>* pData,
                std::string* pstrWhy);
// The reset before an upload: the pulse, then the wait until the board has been quiet
// kResetQuietSeconds (bounded by dTimeout, 0: none), its start-up text shown on standard
// error and never taken for an answer. Says its own messages; returns an exit status.
constexpr double kResetQuietSeconds = 0.5;
int ResetBoard(Line* pLine, const ResetOptions& reset, double dTimeout);

// session.cpp
struct UploadOptions {
    bool fVisible = false;
    double dTimeout = 10; // seconds; 0: wait for ever
    ResetOptions reset;
    BoardRules board; // how the board answers, and what its sources look like
};
// The program an upload was handed over from: it is shown what it would be shown alone.
struct Caller {
    Peer* pPeer = nullptr;
    bool fVisible = false; // its -v
    bool fBar = false;     // its standard error is a terminal: a progress line
    bool fStopped = false; // it asked to stop, or is gone
    bool fGone = false;    // it hung up, or stopped reading: nothing more is sent to it
    char cPending = 0;     // text gathered for it, not yet sent, and its kind
    std::string strPending;
    double dFlushed = 0;
};
// pCaller: the program the upload was handed over from, or nullptr.
int Upload(Line* pLine, const Plan& plan, const UploadOptions& opt, SentFiles* pSent,
           Caller* pCaller = nullptr);
// The exit status of an interruption, 0 while none has come.
int InterruptedStatus();
// Draws the progress line (a text ending in a line end closes it).
void ShowProgressLine(const std::string& strText);
// Writes Velka's "Loading", dots or "Ready"; a message said later starts a row of its own.
void ShowDots(const std::string& strText);
// What is said (Say, SayRaw) goes to this caller too; nullptr: to this console alone.
void EchoSaysTo(Caller* pCaller);
// Sends what was gathered for the caller.
void FlushCaller(Caller* pCaller);

// door.cpp: the session's door. A velka-load without -i whose line an open session holds
// hands its upload over, and is told what it would print alone and its exit status.
// Messages both ways: a 4-byte length (little-endian), a kind, and the text.
constexpr char kDoorRequest = 'R'; // caller: the upload asked for (HandOff below)
constexpr char kDoorStop = 'C';    // caller: Ctrl+C came, stop after the line under way
constexpr char kDoorTaken = 'A';   // session: the upload begins
constexpr char kDoorOut = 'O';     // session: text for standard output
constexpr char kDoorErr = 'E';     // session: text for standard error
constexpr char kDoorProgress = 'P';
constexpr char kDoorDots = 'D';   // session: "Loading", dots, "Ready"
constexpr char kDoorStatus = 'Z'; // session: the exit status, in decimal; the last message
constexpr size_t kMaxDoorMessage = 64 * 1024;

struct HandOff {
    std::string strDir;             // the caller's working directory, where its names start
    std::vector<std::string> files; // as the caller named them
    double dTimeout = 10;           // its -t
    bool fVisible = false;          // its -v
    bool fBar = false;              // its standard error is a terminal
    int nBaud = 0;                  // its -b, where it gave one
    ResetOptions reset;             // its --reset: the session resets the board first
    std::string strBoard;           // the board's rules it named (DescribeBoard); "" none
};
std::string EncodeHandOff(const HandOff& req);
// False with the reason for a request that is not one.
bool DecodeHandOff(const std::string& strPayload, HandOff* pReq, std::string* pstrWhy);
// Takes one whole message off the front of *pBuf: 1 taken, 0 not all there yet, -1 not a
// message (too long).
int TakeDoorMessage(std::string* pBuf, char* pcKind, std::string* pstrText);
std::string DoorMessage(char cKind, const std::string& strText);
bool SendDoorMessage(Peer* pPeer, char cKind, const std::string& strText);
// The caller's side: true when a session serves the line and took the upload, with the
// status the upload came to.
bool HandOver(const std::string& strDevice, const HandOff& req, int* pnExit);
// The session's side, once the door was knocked at: *pLast gets what was uploaded.
struct LastUpload {
    std::vector<std::string> files;
    std::string strDir;             // where the names start; "" the working directory
    std::vector<std::string> paths; // its files, includes too, as found: what --watch watches
};
void ServeKnock(Line* pLine, Endpoint* pEndpoint, const UploadOptions& opt, SentFiles* pSent,
                LastUpload* pLast);
// The session's endpoint for its line; nullptr where there is none (said why, unless
// simply not to be had).
Endpoint* OpenDoor(const Line& line);

// terminal.cpp: the terminal of --interactive, the board's development loop.
struct TerminalOptions {
    UploadOptions upload;
    bool fRaw = false;                  // keys straight to the board from the start
    bool fHex = false;                  // the board's bytes as hexadecimal
    bool fWatch = false;                // the last upload again when its files are saved
    LastUpload lastUpload;              // what the repeat key uploads
    std::vector<std::string> lastPaths; // the files of the last upload, includes too
};
int RunTerminal(Line* pLine, const TerminalOptions& opt, SentFiles* pSent);

// complete.cpp: Tab after "#include " or "#require ", the text before the cursor given.
// True with what to insert, or (where the names differ at once) the names to list.
bool CompleteIncludeName(const std::string& strBefore, std::string* pstrInsert,
                         std::vector<std::string>* pCandidates);

// log.cpp: the session log of --log; each call does nothing while none is open.
bool OpenSessionLog(const std::string& strPath);
void LogReceived(const uint8_t* pb, size_t n);
void LogSent(const std::string& strLine); // its CR, if it has one, is not written
void LogEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
