// board.h: what velka-load knows of the board it talks to: how the board says that a line is
// done or wrong (its answer's end, found by the answer watch below, the one place that finds
// it for the upload, the session's lines and what they hand over) and what its sources look
// like (the Nivor's own rules, or those of a Forth text interpreter). The Nivor's rules are
// the default and are today's, byte for byte; a Forth board is named with --board, or its
// texts given with --ok and --error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr double kErrorQuietSeconds = 0.1; // a rejected answer ends once this quiet
constexpr size_t kAnswerKeep = 16384;      // bytes of one answer kept for its text

struct BoardRules {
    std::string name = "nivor";
    // Empty: the answer ends at its first CR (the Nivor's). Else it ends once one of these
    // texts has come, after the line's echo, followed at once by CR or LF.
    std::vector<std::string> oks;
    // After the line's echo, each rejects the line; the answer then ends once the board has
    // been quiet kErrorQuietSeconds.
    std::vector<std::string> errors;
    bool fTilde = true; // a '~' anywhere in the answer rejects it (the Nivor's)
    // > 0: the echo, then this long quiet with no prompt and no error, accepts the line (a
    // board that answers some lines with their echo alone)
    double dEchoQuiet = 0;
    bool fForth = false;    // sources as a Forth text interpreter reads them
    uint32_t nMaxLine = 80; // characters of a line the board takes; 0: no limit
};

// The named boards: nivor, gforth, pforth. False if there is no such board.
bool FindBoard(const std::string& strName, BoardRules* pRules);
// The names and what each holds, one a line, for --board list.
std::string ListBoards();
// The rules in force, in one line, for the session's first line and the log.
std::string DescribeBoard(const BoardRules& rules);

// ---- The answer watch: fed every byte the board sends after a line, it says when the
// answer to that line has ended, and how.
enum class AnswerEnd { Open, Accepted, Rejected };

struct AnswerWatch {
    const BoardRules* pRules = nullptr;
    std::string strEcho;           // the line sent, without its CR
    std::string strGot;            // what came since the line went, up to the end (bounded)
    size_t nDropped = 0;           // bytes let go from the front of strGot (a long answer)
    size_t nBytes = 0;             // every byte that belonged to the answer
    size_t nEchoSearch = 0;        // where the echo may still begin
    size_t nAnswerAt = SIZE_MAX;   // where the answer after the echo begins; MAX: no echo yet
    size_t nRowAt = 0;             // where the row being read began
    size_t nErrorRowAt = SIZE_MAX; // from where the error row is looked for; MAX: no error
    bool fEarlier = false;         // the error came before this line's echo: it is the line
                                   // before's, which had been taken as done by quiet time
    size_t nUsed = 0;              // of the last block fed, the bytes up to the answer's end
    double dLastByte = 0;
    AnswerEnd end = AnswerEnd::Open;
};

// strLine: the line sent, its CR too or not; its echo is passed over before error texts are
// looked for.
void StartAnswerWatch(AnswerWatch* pWatch, const BoardRules& rules, const std::string& strLine);
// Feeds what the board sent at dNow. Once the answer has ended, the rest of a block belongs
// to no answer (nUsed says where it began) and later calls change nothing.
AnswerEnd FeedAnswerWatch(AnswerWatch* pWatch, const uint8_t* pb, size_t n, double dNow);
// When quiet time would end the answer: kForever when none is pending.
double AnswerWatchDeadline(const AnswerWatch* pWatch);
// Called when that deadline has passed with no bytes; with dNow kForever (the line's own
// time has run out), a pending error rejects at once.
AnswerEnd ExpireAnswerWatch(AnswerWatch* pWatch, double dNow);
// The answer as the board sent it, one row a string, control bytes escaped: for the Nivor's
// rules one row with its line ends left out, as Velka shows it.
std::vector<std::string> AnswerRows(const AnswerWatch* pWatch);
// Text as the board's rows, control bytes escaped; fRows false: one row, line ends left out.
std::vector<std::string> EscapedRows(const std::string& strText, bool fRows);
// The row a rejected line's message shows: the whole answer under the Nivor's rules, else
// the first row after the echo that holds more than blanks.
std::string ErrorRow(const AnswerWatch* pWatch);

// ---- forthsource.cpp: a source read as a Forth text interpreter reads it typed.
struct ForthLine {
    uint32_t nLine; // the file's own line
    std::string text;
};
// The lines that go up, without their CR. False with the line and reason of a fault: a '('
// left open at the end, or a line longer than nMaxLine (0: no limit).
bool ReadForthSource(const std::vector<uint8_t>& bytes, uint32_t nMaxLine,
                     std::vector<ForthLine>* pLines, uint32_t* pnLines, uint32_t* pnBadLine,
                     std::string* pstrWhy);
